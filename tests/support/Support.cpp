// Test helpers shared by every test program live in this library.
