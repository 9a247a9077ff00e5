#include "shell/TrelApplication.h"

int main(int argc, char** argv)
{
    trel::ui::TrelApplication app(argc, argv);
    return 0;
}
