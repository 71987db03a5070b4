// Holds the precompiled headers that the tests reuse; never run.
int main() { return 0; }
