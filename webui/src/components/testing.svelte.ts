// Reactive props for component tests: changing a field updates the mounted component.
export function proxyProps<T extends object>(init: T): T {
  const props = $state(init);
  return props;
}
