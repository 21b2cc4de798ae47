// The function caller.cpp calls, in a library of its own.
int layer_fixture_callee(int n) {
    return n * 2;
}
