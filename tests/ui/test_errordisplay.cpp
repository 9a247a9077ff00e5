/*
 * Checks how the application shows errors: the full-stop rule of generalErrorText, an exception
 * thrown inside an event handler becoming a recorded error box while the event loop keeps running,
 * and the button texts of real message boxes. MessageBoxes records boxes instead of showing them
 * while test mode is on. The last test turns test mode off and restores it in a destructor, so the
 * tests after it record again.
 */
#include "QtPrinting.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using trel::ui::generalErrorText;
using trel::ui::MessageBoxes;

// A full stop is added only when the text is empty or its last character has a code above '.'
// (0x2E). For example, '/' is 0x2F and gets one, ',' is 0x2C and gets none, and '。' is U+3002, so
// it also gets one.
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
    // The throwing timer fires first. laterEventRan turns true only if the loop went on to run the
    // 5 ms timer, which also ends exec.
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

// Real boxes, not recorded: Qt's standard buttons read in Chinese, although the tests run in the
// C.UTF-8 locale.
TEST(MessageBoxesOnScreen, StandardButtonsReadInChinese)
{
    MessageBoxes::setTestMode(false);
    struct RecordAgain
    {
        ~RecordAgain() { MessageBoxes::setTestMode(true); }
    } recordAgain;
    QStringList buttons;
    // The zero-delay timer is queued before the modal call, so the box's own event loop runs it.
    // It sorts the texts so that button order does not matter, then clicks Ok to close the box.
    // Its ASSERT_NE returns only from the lambda.
    const auto readButtonsThenPressOk = [&buttons] {
        buttons.clear();
        QTimer::singleShot(0, [&buttons] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (const QAbstractButton* button : box->buttons()) {
                buttons << button->text();
            }
            buttons.sort();
            box->button(QMessageBox::Ok)->click();
        });
    };
    readButtonsThenPressOk();
    MessageBoxes::information(QStringLiteral("x"));
    EXPECT_EQ(buttons, QStringList {QStringLiteral("确定")});
    readButtonsThenPressOk();
    // Ok comes back because the queued timer clicked Ok on this box.
    EXPECT_EQ(MessageBoxes::warningOkCancel(nullptr, QStringLiteral("t"), QStringLiteral("x")),
              MessageBoxes::Answer::Ok);
    EXPECT_EQ(buttons, (QStringList {QStringLiteral("取消"), QStringLiteral("确定")}));
}
