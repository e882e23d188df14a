/*
 * Runs the whole program through app_main; its result becomes the exit status.
 */
#include "shell/app_main.hpp"

int main() {
  return kelvo::app_main();
}
