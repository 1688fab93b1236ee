// placeholder
int wmain() { return 1; }
