// tessary-installer: downloads the Varlo Manager setup program, checks its
// signature, runs it and exits. Settings come from TESSARY_* variables.
#include "shell/TessaryApp.h"

int main() { return tessary::CTessaryApp().Run(); }
