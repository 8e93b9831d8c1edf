#pragma once
// Awaits the end of a QNetworkReply inside a main-thread task:
//   co_await ReplyFinished{reply};

#include <QNetworkReply>
#include <coroutine>

namespace tessal::app {

struct ReplyFinished {
  QNetworkReply* reply;
  bool await_ready() const { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiter) {
    QObject::connect(reply, &QNetworkReply::finished, reply, [waiter] { waiter.resume(); },
                     Qt::SingleShotConnection);
  }
  void await_resume() const {}
};

}  // namespace tessal::app
