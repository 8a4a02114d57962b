#include "SwitcherApp.h"

int main(int argc, char** argv) {
    CSwitcherApp app;
    app.InitInstance(argc, argv);
    return app.ExitInstance();
}
