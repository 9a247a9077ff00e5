#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    trel::ui::TrelApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    trel::ui::MessageBoxes::setTestMode(true);
    return RUN_ALL_TESTS();
}
