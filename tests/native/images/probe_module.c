/* Loaded by path in the OpenCV loader tests; its content does not matter. */
int velmora_probe_module_marker(void) { return 7; }
