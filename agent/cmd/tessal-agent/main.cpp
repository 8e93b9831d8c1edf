// Entry of the device agent. Filled in as components land.
int main() { return 0; }
