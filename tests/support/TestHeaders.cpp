// Compiles the test programs' shared precompiled header (nuv-test-pch),
// which every test program reuses instead of parsing GoogleTest again.
