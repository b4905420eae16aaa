// Writable global data on purpose, for the self-test of the writable-data check.
int counter = 1;
int zeroed;
int bump() { return ++counter + zeroed++; }
