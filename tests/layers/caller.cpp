// A file of one layer for the layer check: it calls callee.cpp's function.
int layer_fixture_callee(int n);

int layer_fixture_caller(int n) {
    return layer_fixture_callee(n) + 1;
}
