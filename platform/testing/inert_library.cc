// A shared library that does nothing when it is loaded, and is no
// inference runtime: what a library of the account's own stands for.
extern "C" int morvel_inert_library() { return 0; }
