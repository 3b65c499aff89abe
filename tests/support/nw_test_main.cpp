// The main of the test programs that open sockets: nothing they do may leave this machine.
#include "morvak_nw.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
