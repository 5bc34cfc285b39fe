/* Keeps the library non-empty while it has no other source. */
int vb_native_support_linked(void) { return 1; }
