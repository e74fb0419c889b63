// The fuzz run's failure reports: a random program makes many, all expected,
// so they are dropped.
extern "C" void nv2a_log(const char*, ...) {}
