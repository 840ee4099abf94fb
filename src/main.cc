// Entry point; start-up and the run loop come with the units they drive.
int main() { return 0; }
