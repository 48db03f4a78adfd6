// Its own program: the remembered bus rate is process-wide and must be untouched here.
#include "liboxcan/stack/interface_driver.h"
#include "support/can_driver_fakes.h"
#include "support/can_test_interface.h"

#include <gtest/gtest.h>

namespace {

TEST(InterfaceDriverDefaultRate, NetworkDownBeforeAnyRateUses50000)
{
    auto commands = std::make_shared<oxtest::RecordingLinkCommands::Shared>();
    auto socket = std::make_shared<oxtest::PairSocketSource::Shared>();
    oxtest::TestCanInterface can;
    Interface_Driver driver;
    driver.linkCommands(std::make_unique<oxtest::RecordingLinkCommands>(commands));
    driver.socketSource(std::make_unique<oxtest::PairSocketSource>(socket));
    ASSERT_TRUE(driver.setup(&can));
    ASSERT_EQ(Interface_Driver::rememberedBusRate(), CAN_BUS_RATE_50K);

    // ENETDOWN on a send makes the driver rerun its link set-up with four commands. The second of
    // them sets the bit rate from the remembered rate, here 50000 bit/s.
    socket->sendErrno = ENETDOWN;
    can_msg msg(1, 0x737, 5, 0);
    // Even after the set-up has run again, the send itself still reports failure with -1.
    EXPECT_EQ(driver.sendCanMsg(&msg), -1);
    ASSERT_EQ(commands->commands.size(), 4u);
    EXPECT_EQ(commands->commands[1], "ip link set can0 txqueuelen 64 type can restart-ms 100 bitrate 50000");
}

} // namespace
