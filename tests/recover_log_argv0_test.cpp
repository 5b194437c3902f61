// tarnwick-recover-log under argv[0]s of its own, which valgrind would not
// pass through; apart from the tool's other tests for that reason.

#include <gtest/gtest.h>

#include "tests/recover_log_fixture.h"

namespace recover_log_test {
namespace {

// Usage text and error lines carry argv[0] as received; the summary line
// the tool's own name.
TEST_F(RecoverLogToolTest, MessagesUseArgv0Unaltered) {
  for (const std::string program : {"recover", "./x/../odd name", ""}) {
    SCOPED_TRACE("argv[0] = '" + program + "'");
    EXPECT_EQ(recover({}, program).err, usage(program));
    write_file(in_path, "not a log");
    const TestProcess::Result failed = recover({in_path, out_path}, program);
    EXPECT_EQ(failed.err, program + ": " + in_path + ": " + error_of([&] {
                            Network::read_state_sample_file(in_path);
                          }) + "\n");
    write_file(in_path, zstd_frame(log_content({"abc"})));
    EXPECT_EQ(recover({in_path, out_path}, program).err,
              summary(1, out_path, true, 0));
  }
}

}  // namespace
}  // namespace recover_log_test
