/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __KELVO_TEST_DEVICE_TOKEN__: string;
declare const __KELVO_VERSION__: string;
