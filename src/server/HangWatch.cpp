/*
 * Turns the watchdog's check answers into hang episodes and formats their log line and desktop
 * notice. checked() counts failures in a row from the send time of the first one. It reports Hung
 * once unresponsiveChecks is reached, and reports Recovered on the next answer only when Hung was
 * reported. notChecked() clears the run, but the last restart time survives both calls, so
 * restarts stay restartSpacing apart across episodes.
 */
#include "server/HangWatch.h"

namespace trel::server {

namespace {

std::string pidText(const HangOutcome& o)
{
    return "PID " + std::to_string(o.pid);
}

std::string secondsText(const HangOutcome& o)
{
    return std::to_string(o.duration.count()) + "秒";
}

} // namespace

std::string hangLogLine(const HangOutcome& o)
{
    if (o.kind == HangOutcome::Kind::Recovered) {
        return "服务器已恢复响应（" + pidText(o) + "，无响应约" + secondsText(o) + "）";
    }
    return "服务器无响应（" + pidText(o) + "）：连续" + std::to_string(unresponsiveChecks) + "次检查未应答，已约"
        + secondsText(o) + (o.restart ? "；结束其进程组，由看门狗重新启动" : "");
}

std::string hangNoticeSummary(const HangOutcome& o)
{
    return o.kind == HangOutcome::Kind::Recovered ? "服务器已恢复响应" : "服务器无响应";
}

std::string hangNoticeBody(const HangOutcome& o)
{
    if (o.kind == HangOutcome::Kind::Recovered) {
        return "服务器（" + pidText(o) + "）在约" + secondsText(o) + "无响应后已恢复响应。";
    }
    return "服务器（" + pidText(o) + "）已约" + secondsText(o) + "没有响应。"
        + (o.restart ? "已结束它，稍后自动重新启动。" : "");
}

void HangWatch::notChecked()
{
    m_failures = 0;
    m_reported = false;
}

std::optional<HangOutcome> HangWatch::checked(int pid, bool answered, Clock::time_point sentAt, bool restartWanted)
{
    HangOutcome outcome;
    outcome.pid = pid;
    if (answered) {
        const bool wasReported = m_reported;
        outcome.kind = HangOutcome::Kind::Recovered;
        // When no reported episode is under way, m_firstFailure may be stale, but the outcome is
        // then dropped.
        outcome.duration = std::chrono::duration_cast<std::chrono::seconds>(sentAt - m_firstFailure);
        m_failures = 0;
        m_reported = false;
        if (!wasReported) {
            return std::nullopt;
        }
        return outcome;
    }
    // Post-increment: the count is 0 only for the first failure of a run, so that failure's send
    // time marks the start of the episode.
    if (m_failures++ == 0) {
        m_firstFailure = sentAt;
    }
    if (m_failures < unresponsiveChecks) {
        return std::nullopt;
    }
    outcome.kind = HangOutcome::Kind::Hung;
    // Adds answerLimit because the last check counted as failed only once its answer time had run
    // out; failures sent at t, t+10s and t+20s give 20 + 3 = 23 seconds.
    outcome.duration = std::chrono::duration_cast<std::chrono::seconds>(sentAt + answerLimit - m_firstFailure);
    // The first Hung report restarts when wanted; later failures, in this or a later episode,
    // bring another restart only once restartSpacing has passed since the last one.
    outcome.restart = restartWanted && (!m_lastRestart || sentAt - *m_lastRestart >= restartSpacing);
    outcome.again = m_reported;
    m_reported = true;
    // A repeat report still comes back when a restart is newly due, with `again` set so that the
    // caller logs it without a new notice.
    if (outcome.again && !outcome.restart) {
        return std::nullopt; // reported already, and nothing new to do
    }
    if (outcome.restart) {
        m_lastRestart = sentAt;
    }
    return outcome;
}

} // namespace trel::server
