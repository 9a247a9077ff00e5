#include "channel/ManagementChannel.h"
#include "platform/SignalPipe.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <gtest/gtest.h>

namespace {

// The process-wide switches tests set (queued answers, recorded boxes, the replaced transport, a
// close message) go back to their resting state around every test, also when a fixture skipped
// its own tear-down, so that nothing leaks into the next test.
class ResetProcessWideSwitches : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { reset(); }
    void OnTestEnd(const ::testing::TestInfo&) override { reset(); }

    static void reset()
    {
        trel::ui::MessageBoxes::reset();
        trel::ui::FileDialogs::reset();
        trel::channel::setDefaultTransportForTesting(nullptr);
        trel::platform::SignalPipe::clearTermination();
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    trel::ui::TrelApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    trel::ui::MessageBoxes::setTestMode(true);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessWideSwitches);
    return RUN_ALL_TESTS();
}
