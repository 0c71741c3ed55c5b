/*
 * Exercises stream_chat, which reads a streamed chat response body and turns it into events on a
 * channel, and ChatStream, the handle that consumes that channel. A scripted body feeds chunks and
 * read errors to stream_chat, which runs either inline or on its own thread while the test
 * receives events. Each test then checks the events left on the channel, whether the channel was
 * closed and whether the body was aborted. The cases are a run of read errors, a shutdown signal,
 * and the consumer going away mid-stream.
 */
#include "llm/stream_chat.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "llm/llm_provider.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A body whose items the test scripts; it records whether the transfer was aborted.
class ScriptedBody : public BodyStream {
 public:
  void push(BodyItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Queued items come first, then an End item once end() has been called. Otherwise it sleeps at
  // most 2 ms and reports nothing, so a long timeout never blocks the caller for its full length.
  std::optional<BodyItem> next_body_item(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        BodyItem item = std::move(items_.front());
        items_.pop_front();
        return item;
      }
      if (ended_) return BodyItem{body_item::End{}};
    }
    std::this_thread::sleep_for(std::min(timeout, 2ms));
    return std::nullopt;
  }
  void abort() override { aborted_ = true; }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  bool aborted() const { return aborted_; }

 private:
  std::mutex mutex_;
  std::deque<BodyItem> items_;
  bool ended_ = false;
  // abort() does not take the mutex, so this flag is atomic on its own.
  std::atomic<bool> aborted_{false};
};

BodyItem chunk(std::string bytes) { return body_item::Chunk{std::move(bytes)}; }

// Uses try_recv, so it returns only what is already queued and never waits.
std::vector<StreamEvent> all_events(Channel<StreamEvent>& channel) {
  std::vector<StreamEvent> events;
  while (auto event = channel.try_recv()) events.push_back(std::move(*event));
  return events;
}

// Five read errors in a row are tolerated, and the chunk after them still yields "hi". The sixth
// error comes after that successful chunk and still ends the answer with a Failure carrying its
// message, so a chunk does not reset the count. The later chunk is never delivered and the body is
// aborted.
TEST(StreamChat, ReadErrorsAreCountedAndTheSixthEndsTheAnswer) {
  ScriptedBody body;
  for (int i = 0; i < 5; ++i) body.push(body_item::ReadError{"reset"});
  body.push(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n"));
  body.push(body_item::ReadError{"reset again"});
  body.push(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n"));
  body.end();
  auto channel = std::make_shared<Channel<StreamEvent>>();
  stream_chat(body, channel, ShutdownSignal(), std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(all_events(*channel), (std::vector<StreamEvent>{stream_event::Text{"hi"},
                                                            stream_event::Failure{"stream: reset again"}}));
  EXPECT_TRUE(body.aborted());
}

TEST(StreamChat, ShutdownSendsInterruptedAndKeepsFinalCounts) {
  ScriptedBody body;
  body.push(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"));
  ShutdownSignal shutdown;
  auto channel = std::make_shared<Channel<StreamEvent>>();
  std::thread reader([&] { stream_chat(body, channel, shutdown, std::make_shared<std::atomic<bool>>(false)); });
  // Receiving the first event ensures the reader is inside its loop before shutdown fires. It also
  // consumes Text "a", so only the Stop event should remain afterwards.
  std::optional<StreamEvent> first = channel->recv();
  ASSERT_TRUE(first.has_value());
  shutdown.fire();
  reader.join();
  EXPECT_EQ(all_events(*channel), (std::vector<StreamEvent>{stream_event::Stop{"interrupted"}}));
  EXPECT_TRUE(body.aborted());
  EXPECT_TRUE(channel->closed());
}

TEST(StreamChat, ReaderGoneStopsAtOnceWithoutFurtherEvents) {
  ScriptedBody body;
  body.push(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<Channel<StreamEvent>>();
  std::thread reader([&] { stream_chat(body, channel, ShutdownSignal(), gone); });
  // After the gone flag is set, the next chunk would produce Text and Stop events; the reader must
  // abort the body and return with neither of them sent.
  ASSERT_TRUE(channel->recv().has_value());
  gone->store(true);
  body.push(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n"));
  reader.join();  // returns although the body never ends
  EXPECT_TRUE(body.aborted());
  EXPECT_TRUE(all_events(*channel).empty());
}

// Moving the stream carries the close callback with it, so destroying the moved-from object does
// not run it. close runs it exactly once, after which recv returns nothing even though an event
// was queued. Destroying the closed stream at scope end does not run it again.
TEST(ChatStream, ClosingRunsTheCallbackOnceAndEndsReceiving) {
  int calls = 0;
  auto channel = std::make_shared<Channel<StreamEvent>>();
  channel->send(stream_event::Text{"queued"});
  {
    ChatStream stream(channel, [&calls] { ++calls; });
    ChatStream moved = std::move(stream);
    EXPECT_EQ(calls, 0);
    moved.close();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(moved.recv().has_value());
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavo
