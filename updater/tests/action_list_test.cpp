/*
 * Tests ActionList through actions that record each call together with the progress percent read
 * from the shared RunContext at that moment. A list owns the actions appended to it, links them
 * through next, and runs three passes in order: PrepareAll, ExecuteAll, then FinishAll with the
 * run's status. The expected values show the bands the passes publish into: preparing moves from 0
 * to 20 by action count, executing from 20 to 95 by the costs Prepare left, and finishing from 95
 * to 100. Expected progress values are float expressions compared for exact equality, so they must
 * be written in the same float steps the list takes.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "actions/action.h"
#include "actions/run_context.h"
#include "base/result_codes.h"
#include "test_support.h"

namespace {

// What the actions of one test saw: each call with the progress value
// published when it was made, and the destructions.
struct Journal {
  // One recorded call: the text names the pass, the action and, for Finish, the status; progress
  // is the percent published before the call ran.
  struct Call {
    std::string what;
    float progress;
  };
  std::vector<Call> calls;
  std::vector<std::string> destroyed;

  // Projections of the calls in order, so a whole sequence can be compared with one EXPECT_EQ.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call &call : calls) names.push_back(call.what);
    return names;
  }
  std::vector<float> Progress() const {
    std::vector<float> values;
    for (const Call &call : calls) values.push_back(call.progress);
    return values;
  }
};

// An action that records its calls and returns the results it was given.
// Its Prepare sets progressCost, as a Prepare that skips its action does.
class RecordingAction : public Action {
 public:
  // The defaults describe an action whose passes all succeed and that costs 1 after Prepare; each
  // helper below changes one field.
  struct Behaviour {
    int prepareResult = RESULT_OK;
    int executeResult = RESULT_OK;
    int32_t costAfterPrepare = 1;
  };

  RecordingAction(RunContext *context, Journal *journal, std::string name, Behaviour behaviour)
      : Action(context), journal_(journal), name_(std::move(name)), behaviour_(behaviour) {}
  ~RecordingAction() override {
    journal_->destroyed.push_back(name_);
    // A list that reads the link after destroying the action stops here.
    next = nullptr;
  }

  int ParseLine(char *) override { return RESULT_OK; }
  int Prepare() override {
    Record("prepare " + name_);
    // Set before the result is returned, so a failing Prepare still leaves its cost.
    progressCost = behaviour_.costAfterPrepare;
    return behaviour_.prepareResult;
  }
  void NoteChanges(RunJournal *) override {}
  int Execute() override {
    Record("execute " + name_);
    return behaviour_.executeResult;
  }
  void Finish(int status) override { Record("finish " + name_ + " " + std::to_string(status)); }

 private:
  void Record(const std::string &what) {
    // Reads the percent at call time, so each entry shows what the list had published before
    // invoking this pass on this action.
    journal_->calls.push_back({what, ReadProgressPercent(&context->progress)});
  }

  Journal *journal_;
  std::string name_;
  Behaviour behaviour_;
};

RecordingAction::Behaviour PrepareFails(int result) {
  RecordingAction::Behaviour behaviour;
  behaviour.prepareResult = result;
  return behaviour;
}

RecordingAction::Behaviour ExecuteFails(int result) {
  RecordingAction::Behaviour behaviour;
  behaviour.executeResult = result;
  return behaviour;
}

RecordingAction::Behaviour CostAfterPrepare(int32_t cost) {
  RecordingAction::Behaviour behaviour;
  behaviour.costAfterPrepare = cost;
  return behaviour;
}

class ActionListTest : public TempDirTest {
 protected:
  // Appends an action named name that behaves as given.
  void Add(ActionList &list, const std::string &name, RecordingAction::Behaviour behaviour = {}) {
    // Ownership passes to the list, whose destructor deletes each action.
    list.Append(new RecordingAction(&context_, &journal_, name, behaviour));
  }

  // Shared by every list and action of a test: the list publishes progress into it and the actions
  // read it back.
  RunContext context_;
  Journal journal_;
};

TEST_F(ActionListTest, AppendLinksActionsInOrder) {
  ActionList list(&context_);
  // Built directly rather than through Add so the pointers can be compared with the list's links.
  auto *a = new RecordingAction(&context_, &journal_, "a", {});
  auto *b = new RecordingAction(&context_, &journal_, "b", {});
  auto *c = new RecordingAction(&context_, &journal_, "c", {});
  list.Append(a);
  EXPECT_EQ(list.first, a);
  EXPECT_EQ(list.last, a);
  EXPECT_EQ(list.count, 1);
  list.Append(b);
  list.Append(c);
  EXPECT_EQ(list.first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(list.last, c);
  EXPECT_EQ(list.count, 3);
}

TEST_F(ActionListTest, DestructorDestroysEveryActionInOrder) {
  {
    ActionList list(&context_);
    Add(list, "a");
    Add(list, "b");
    Add(list, "c");
  }
  EXPECT_EQ(journal_.destroyed, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ActionListTest, PrepareAllOnAnEmptyListFails) {
  ActionList list(&context_);
  // Zero actions is an error that is logged and leaves progress at 0.
  EXPECT_EQ(list.PrepareAll(), RESULT_NO_DATA);
  EXPECT_EQ(LogText(), "empty action list\n");
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 0.0f);
}

// Progress is computed in 32-bit floating point: done and total are
// converted, divided, multiplied and offset, each step rounded to float.
// With three actions the steps of 20 differ from exact or double arithmetic.
TEST_F(ActionListTest, PrepareAllPreparesEachActionAndCountsTo20) {
  ActionList list(&context_);
  Add(list, "a");
  Add(list, "b");
  Add(list, "c");
  EXPECT_EQ(list.PrepareAll(), RESULT_OK);
  EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"prepare a", "prepare b", "prepare c"}));
  // Action i of 3 sees i/3 of the band of 20 before its own Prepare; 20 itself is published after
  // the last one.
  EXPECT_EQ(journal_.Progress(),
            (std::vector<float>{0.0f, 1.0f / 3.0f * 20.0f, 2.0f / 3.0f * 20.0f}));
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 20.0f);
  EXPECT_EQ(LogText(), "");
}

TEST_F(ActionListTest, PrepareAllStopsAtTheFirstFailure) {
  ActionList list(&context_);
  Add(list, "a");
  Add(list, "b", PrepareFails(RESULT_READ_FAILED));
  Add(list, "c");
  EXPECT_EQ(list.PrepareAll(), RESULT_READ_FAILED);
  EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"prepare a", "prepare b"}));
  // The failed action publishes nothing.
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 1.0f / 3.0f * 20.0f);
  EXPECT_EQ(LogText(), "");
}

// The execute band is weighed by the costs that Prepare left: 1, 0, 1 and
// 5, a sum of 7 (where float and double arithmetic differ).
TEST_F(ActionListTest, ExecuteAllWeighsProgressByTheCostsLeftByPrepare) {
  ActionList list(&context_);
  Add(list, "a");
  Add(list, "skipped", CostAfterPrepare(0));
  Add(list, "b");
  Add(list, "heavy", CostAfterPrepare(5));
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  // Only the execute calls are compared below.
  journal_.calls.clear();

  EXPECT_EQ(list.ExecuteAll(), RESULT_OK);
  EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"execute a", "execute skipped", "execute b",
                                                        "execute heavy"}));
  // Trace: a sees 20; after a, 1 of 7 is done, giving 1/7*75+20 (about 30.7); skipped adds 0, so b
  // sees the same value; after b, 2 of 7 are done; heavy's 5 completes the band, published as 95.
  EXPECT_EQ(journal_.Progress(),
            (std::vector<float>{20.0f, 1.0f / 7.0f * 75.0f + 20.0f, 1.0f / 7.0f * 75.0f + 20.0f,
                                2.0f / 7.0f * 75.0f + 20.0f}));
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 95.0f);
  EXPECT_EQ(LogText(), "");
}

TEST_F(ActionListTest, ExecuteAllWithEveryCostZeroShows95) {
  ActionList list(&context_);
  Add(list, "a", CostAfterPrepare(0));
  Add(list, "b", CostAfterPrepare(0));
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  journal_.calls.clear();

  EXPECT_EQ(list.ExecuteAll(), RESULT_OK);
  EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"execute a", "execute b"}));
  // With a cost sum of zero the first completed execute already publishes the band's end, 95,
  // which b then sees.
  EXPECT_EQ(journal_.Progress(), (std::vector<float>{20.0f, 95.0f}));
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 95.0f);
}

TEST_F(ActionListTest, ExecuteAllStopsAtTheFirstFailure) {
  ActionList list(&context_);
  Add(list, "a");
  Add(list, "b", ExecuteFails(RESULT_WRITE_FAILED));
  Add(list, "c");
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  journal_.calls.clear();

  EXPECT_EQ(list.ExecuteAll(), RESULT_WRITE_FAILED);
  EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"execute a", "execute b"}));
  EXPECT_EQ(ReadProgressPercent(&context_.progress), 1.0f / 3.0f * 75.0f + 20.0f);
  // Unlike a failed prepare, a failed execute writes this line to the log.
  EXPECT_EQ(LogText(), "### execution failed\n");
}

// Every action is finished with the status, also those that a failed
// execute pass never reached; only status 0 marks the update succeeded.
TEST_F(ActionListTest, FinishAllFinishesEveryActionWithTheStatus) {
  struct Case {
    int status;
    bool succeeded;
  } cases[] = {{RESULT_OK, true}, {RESULT_WRITE_FAILED, false}, {RESULT_MODE_NOT_SET, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    journal_.calls.clear();
    ActionList list(&context_);
    Add(list, "a");
    Add(list, "b", ExecuteFails(c.status));
    Add(list, "c");
    ASSERT_EQ(list.PrepareAll(), RESULT_OK);
    ASSERT_EQ(list.ExecuteAll(), c.status);
    // Drops the prepare and execute calls so only the three finishes remain.
    journal_.calls.clear();

    bool succeeded = list.FinishAll(c.status);
    ASSERT_EQ(journal_.calls.size(), 3u);
    std::string status = " " + std::to_string(c.status);
    EXPECT_EQ(journal_.Names(), (std::vector<std::string>{"finish a" + status, "finish b" + status,
                                                          "finish c" + status}));
    // Finishing spreads 95 to 100 over three actions of cost 1: b sees 1/3*5+95 (about 96.7), c
    // about 98.3; the first entry is not checked.
    EXPECT_EQ(journal_.Progress()[1], 1.0f / 3.0f * 5.0f + 95.0f);
    EXPECT_EQ(journal_.Progress()[2], 2.0f / 3.0f * 5.0f + 95.0f);
    EXPECT_EQ(ReadProgressPercent(&context_.progress), 100.0f);
    EXPECT_EQ(succeeded, c.succeeded);
  }
}

TEST_F(ActionListTest, ProgressNeverGoesDownOverARun) {
  ActionList list(&context_);
  Add(list, "a", CostAfterPrepare(3));
  Add(list, "skipped", CostAfterPrepare(0));
  Add(list, "b");
  Add(list, "c", CostAfterPrepare(2));
  Add(list, "d");
  ASSERT_EQ(list.PrepareAll(), RESULT_OK);
  ASSERT_EQ(list.ExecuteAll(), RESULT_OK);
  list.FinishAll(RESULT_OK);

  std::vector<float> seen = journal_.Progress();
  seen.push_back(ReadProgressPercent(&context_.progress));
  // Five actions times three passes gives 15 calls, plus the final read: 16.
  ASSERT_EQ(seen.size(), 16u);
  for (size_t i = 1; i < seen.size(); ++i) {
    // The message names the call after which the value would have dropped.
    EXPECT_LE(seen[i - 1], seen[i]) << "after call " << i << ": " << journal_.calls[i - 1].what;
  }
  EXPECT_EQ(seen.front(), 0.0f);
  EXPECT_EQ(seen.back(), 100.0f);
}

}  // namespace
