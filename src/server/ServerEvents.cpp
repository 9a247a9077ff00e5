/*
 * Turns ServerEvent records into the log line and, only for relaunches and crash loops, a desktop
 * notice. exitText and holderText supply the shared wording of how a process ended and which
 * program holds a port.
 */
#include "server/ServerEvents.h"

namespace trel::server {

std::string exitText(const platform::ExitInfo& exit)
{
    // A signal takes precedence over the exit code; with no signal, a negative code is reported as
    // an unknown end.
    if (exit.signal != 0) {
        return "信号" + platform::signalName(exit.signal);
    }
    if (exit.exitCode >= 0) {
        return "退出码" + std::to_string(exit.exitCode);
    }
    return "原因未知";
}

namespace {

std::string holderText(const ServerEvent& event)
{
    // heldPort 0 means no port was found held, so nothing is added; the holder's name and pid are
    // appended only when its pid is known.
    if (event.heldPort == 0) {
        return {};
    }
    std::string text = "端口" + std::to_string(event.heldPort) + "已被其他程序占用";
    if (event.holder && event.holder->pid != 0) {
        text += "：" + event.holder->name + "（PID " + std::to_string(event.holder->pid) + "）";
    }
    return text + "。";
}

} // namespace

std::string logLine(const ServerEvent& event)
{
    const std::string pid = "PID " + std::to_string(event.pid);
    switch (event.kind) {
    case ServerEvent::Kind::Launched:
        return "启动服务器（" + pid + "）：" + event.commandLine;
    case ServerEvent::Kind::Relaunched:
        return "看门狗重新启动服务器（" + pid + "）：" + event.commandLine;
    case ServerEvent::Kind::LaunchFailed:
        return "无法启动服务器：" + event.error;
    case ServerEvent::Kind::Stopped:
        return "停止服务器（" + pid + "，已向进程组发送SIGTERM）";
    case ServerEvent::Kind::Ended:
        // `unexpected` appends a note that the manager did not stop the server.
        return "服务器已退出（" + pid + "，" + exitText(event.exit) + "）"
            + (event.unexpected ? "（非管理器停止）" : "");
    case ServerEvent::Kind::Killed:
        return "服务器（" + pid + "）的进程组在5秒内未结束，已发送SIGKILL";
    case ServerEvent::Kind::CrashLoop:
        return "服务器反复退出：启动后60秒内已连续退出" + std::to_string(event.quickEnds) + "次"
            + (event.heldPort != 0 ? "；" + holderText(event) : "");
    }
    // Reached only for a value outside the listed kinds.
    return {};
}

std::optional<Notice> noticeFor(const ServerEvent& event)
{
    switch (event.kind) {
    case ServerEvent::Kind::Relaunched:
        // Once a crash loop has been announced, its relaunches stay quiet, so the user is not
        // notified every ten seconds.
        if (event.inCrashLoop) {
            return std::nullopt;
        }
        // exit.pid 0 means no unexpected end was recorded before this relaunch, so the text gives
        // no exit reason.
        if (event.exit.pid == 0) {
            return Notice {"服务器已重新启动", "服务器未在运行，已自动重新启动。"};
        }
        return Notice {"服务器已重新启动", "服务器意外退出（" + exitText(event.exit) + "），已自动重新启动。"};
    case ServerEvent::Kind::CrashLoop:
        return Notice {"服务器反复退出",
                       "服务器启动后不久已连续退出" + std::to_string(event.quickEnds) + "次，仍每10秒重新启动一次。"
                           + holderText(event)};
    default:
        return std::nullopt;
    }
}

} // namespace trel::server
