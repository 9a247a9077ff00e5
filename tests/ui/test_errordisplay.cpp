#include "QtPrinting.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using trel::ui::generalErrorText;
using trel::ui::MessageBoxes;

TEST(GeneralErrorDisplay, AppendsFullStopOnlyAfterCharactersAboveIt)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Unable to write to /x/TrelSetup.ini", "Unable to write to /x/TrelSetup.ini."},
        {"Already ends.", "Already ends."},
        {"ends with a blank ", "ends with a blank "},
        {"ends with a comma,", "ends with a comma,"},
        {"ends with a slash/", "ends with a slash/."},
        {"中文结尾", "中文结尾."},
        {"中文句号。", "中文句号。."},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generalErrorText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

TEST(GeneralErrorDisplay, ExceptionFromEventHandlerIsShownAndLoopGoesOn)
{
    MessageBoxes::reset();
    bool laterEventRan = false;
    QTimer::singleShot(0, [] { throw std::runtime_error("Failed to set data for 'trelgridmanage'"); });
    QTimer::singleShot(5, [&] {
        laterEventRan = true;
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    ASSERT_TRUE(laterEventRan);
    ASSERT_EQ(MessageBoxes::shown().size(), 1u);
    EXPECT_EQ(MessageBoxes::shown()[0].kind, MessageBoxes::Kind::Error);
    EXPECT_EQ(MessageBoxes::shown()[0].caption, QStringLiteral("岚拓网格服务器"));
    // The closing quote sorts below the full stop, so none is added.
    EXPECT_EQ(MessageBoxes::shown()[0].text, QStringLiteral("Failed to set data for 'trelgridmanage'"));
}
