// A program that does nothing, linked statically: the floor of the peak
// memory figure, what the measure reads for a program that holds nothing
// of its own.
int main() { return 0; }
