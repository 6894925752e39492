// The stand-in's side of the exchange, on which every end-to-end case rests:
// a Manager polled over a plain record with a clock of the test's own.
#include "sim/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string>* taken_commands = nullptr;

void RecordTaken(const sim::CommandBytes& command) {
  taken_commands->emplace_back(command.Bytes, command.Bytes + command.Length);
}

class ProtocolTest : public testing::Test {
 protected:
  ProtocolTest() { taken_commands = &taken; }
  ~ProtocolTest() override { taken_commands = nullptr; }

  // What a client does: the answer area cleared, the command, its zero byte.
  void Place(const std::string& command) {
    std::memset(record + offsetof(IoArea, AnswerText), 0,
                sizeof(IoArea::AnswerText));
    std::memcpy(record + offsetof(IoArea, CommandText), command.data(),
                command.size());
    record[offsetof(IoArea, CommandText) + command.size()] = 0;
  }

  std::string Answer() const {
    const unsigned char* area = record + offsetof(IoArea, AnswerText);
    return std::string(area, area + FieldTextLength(area, AnswerField.Size));
  }

  // Polls every 2 ms, as quillosim does, from `from` up to `to` inclusive.
  void PollFromTo(sim::Manager& manager, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t now = from; now <= to; now += 2) manager.Poll(now);
  }

  unsigned char record[IoAreaSize] = {};
  sim::Options options;
  std::vector<std::string> taken;
};

// A command counts as taken once it and the empty answer area have stood
// still for the whole window; before that it may still be half written.
TEST_F(ProtocolTest, CommandIsTakenOnceItStoodStillForTheWindow) {
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  Place(":status");
  PollFromTo(manager, 1000, 1000 + sim::CommandStableMilliseconds - 2);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(Answer(), "");
  manager.Poll(1000 + sim::CommandStableMilliseconds);
  EXPECT_EQ(taken, std::vector<std::string>{":status"});
  EXPECT_EQ(Answer(), ":status");  // the default answer echoes the command
}

// A change within the window starts it again: only the finished command is
// taken, never the part seen first.
TEST_F(ProtocolTest, CommandChangingWithinTheWindowStartsItAgain) {
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  Place(":sta");
  PollFromTo(manager, 0, 10);
  Place(":status");
  PollFromTo(manager, 12, 12 + sim::CommandStableMilliseconds - 2);
  EXPECT_TRUE(taken.empty());
  PollFromTo(manager, 12 + sim::CommandStableMilliseconds, 100);
  EXPECT_EQ(taken, std::vector<std::string>{":status"});
}

// After an answer, the client clears the answer area before it writes its
// next command: for that moment the old command looks pending again. Taken
// up only if it stays so (the same command sent again); a new command
// written within the window is what gets taken.
TEST_F(ProtocolTest, ClearedAnswerBeforeTheNextCommandIsNotTakenForOne) {
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  Place(":one");
  PollFromTo(manager, 0, 40);
  ASSERT_EQ(Answer(), ":one");
  std::memset(record + offsetof(IoArea, AnswerText), 0,
              sizeof(IoArea::AnswerText));
  PollFromTo(manager, 42, 50);
  Place(":two");
  PollFromTo(manager, 52, 200);
  EXPECT_EQ(taken, (std::vector<std::string>{":one", ":two"}));
  // The same command again, once answered, is taken again.
  Place(":two");
  PollFromTo(manager, 202, 300);
  EXPECT_EQ(taken, (std::vector<std::string>{":one", ":two", ":two"}));
}

// A plain command gets no answer and stays in CommandText: it is taken once,
// however long it stays; so is one that was there before the manager began.
TEST_F(ProtocolTest, CommandIsTakenOnceAndOneFoundAtStartNever) {
  Place("left from before");
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  PollFromTo(manager, 0, 200);
  EXPECT_TRUE(taken.empty());
  Place("connect");
  PollFromTo(manager, 202, 2000);
  EXPECT_EQ(taken, std::vector<std::string>{"connect"});
  EXPECT_EQ(Answer(), "");
}

// Whoever waits for the first byte must find the rest there already.
TEST(WriteAnswerTest, FirstByteComesLastAfterTheZeroByte) {
  struct Case {
    std::size_t Size;
    std::vector<std::size_t> Order;
  };
  std::vector<std::size_t> full;
  for (std::size_t i = 1; i < AnswerField.Size; ++i) full.push_back(i);
  full.push_back(0);
  const Case cases[] = {
      {1, {1, 0}},
      {3, {1, 2, 3, 0}},
      {AnswerField.Size, full},  // fills the area: no zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("answer of " + std::to_string(c.Size) + " bytes");
    const std::vector<unsigned char> answer(c.Size, 'a');
    std::vector<std::size_t> order;
    sim::WriteAnswerWith(
        answer, [&order](std::size_t i, unsigned char) { order.push_back(i); });
    EXPECT_EQ(order, c.Order);
  }
}

// --answer-byte-delay: front to back, a byte per delay, its zero byte last,
// as a manager that writes the answer while forming it.
TEST_F(ProtocolTest, SlowAnswerIsWrittenFrontToBack) {
  options.AnswerByteDelayMs = 10;
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  Place(":abc");
  PollFromTo(manager, 0, sim::CommandStableMilliseconds);
  ASSERT_EQ(taken.size(), 1u);
  const unsigned char* area = record + offsetof(IoArea, AnswerText);
  const std::string expected = ":abc";
  for (std::size_t written = 1; written <= expected.size(); ++written) {
    EXPECT_EQ(std::string(area, area + written), expected.substr(0, written));
    if (written < expected.size()) {
      EXPECT_EQ(area[written], 0);
    }
    manager.Poll(sim::CommandStableMilliseconds + written * 10);
  }
  EXPECT_EQ(Answer(), ":abc");
}

// --answer-delay: nothing until the delay after the command was taken.
TEST_F(ProtocolTest, DelayedAnswerComesAfterItsDelay) {
  options.AnswerDelayMs = 300;
  sim::Manager manager(options, record, nullptr, RecordTaken);
  manager.Reset();
  Place(":later");
  PollFromTo(manager, 0, sim::CommandStableMilliseconds);
  ASSERT_EQ(taken.size(), 1u);
  PollFromTo(manager, sim::CommandStableMilliseconds + 2,
             sim::CommandStableMilliseconds + 298);
  EXPECT_EQ(Answer(), "");
  manager.Poll(sim::CommandStableMilliseconds + 300);
  EXPECT_EQ(Answer(), ":later");
}

}  // namespace
