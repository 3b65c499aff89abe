/*
 * Pins down what callers can rely on in the exception classes: messages, codes, base classes and
 * the ability to be copied. Each case is a small closure that throws, and expectThrown runs it,
 * catches by the requested type and passes the caught object to a check. Tables drive the groups
 * of similar classes, and the later tests cover version details and throwException. Message texts
 * are compared exactly, so changing one means changing its row here.
 */
#include "core/runtime/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

using namespace Morvak;

namespace {

// Names the exception being handled; called inside a catch block only.
std::string currentException()
{
    // Throwing again without an operand recovers the exception in flight with its real type. With
    // no exception being handled it would end in std::terminate, hence the restriction to catch
    // blocks.
    try {
        throw;
    } catch (const std::exception& e) {
        // typeid on the reference gives the dynamic type, so the derived class is named; the form
        // of the name depends on the compiler.
        return std::string(typeid(e).name()) + " (\"" + e.what() + "\")";
    } catch (...) {
        return "something that is not a std::exception";
    }
}

// Runs `raise` and hands what it threw to `check` as an E. Nothing thrown, or something that is
// not an E, fails the test: a check inside a catch alone would pass on both.
template <class E, class Raise, class Check>
void expectThrown(Raise&& raise, Check&& check, const std::string& label)
{
    // E has to be named by the caller because it cannot be deduced, while Raise and Check are.
    // Catching by const reference avoids slicing, so the check can still ask for the derived type
    // with dynamic_cast.
    try {
        raise();
    } catch (const E& e) {
        // The check runs inside the handler, while the exception object is still alive. An
        // exception from the check itself is not caught by the handler below and reaches the test.
        check(e);
        return;
    } catch (...) {
        ADD_FAILURE() << label << ": threw " << currentException() << ", not " << typeid(E).name();
        return;
    }
    // Both handlers return, so this point is reached only when raise finished normally.
    ADD_FAILURE() << label << ": nothing thrown";
}

TEST(Exceptions, InitializationErrorsCarryTheirCodeAndMessage)
{
    const struct {
        // Every lambda has a type of its own; std::function gives them a common one so they fit in
        // an array.
        std::function<void()> raise;
        int32_t code;
        const char* message;
    } cases[] = {
        {[] { throw EInitializationErrorFPGAConfigurationFailed(); }, 10001, "FPGA configuration failed"},
        {[] { throw EInitializationErrorResetQorbitsFailed(); }, 10002, "Failed to reset Qorbits"},
        {[] { throw EInitializationErrorInvalidPCBVersion(); }, 10003, "Invalid PCB version"},
        {[] { throw EInitializationErrorFX2GetInfoFailed(); }, 10004, "FX2 getInfo failed"},
        {[] { throw EInitializationErrorEventPipeEnableFailed(); }, 10005, "Event pipe enable failed"},
        {[] { throw EInitializationErrorFPGAMagicValueMismatch(); }, 10006, "FPGA magic value mismatch"},
        {[] { throw EInitializationErrorQorbitFlashingFailed(); }, 10007, "Failed to flash Qorbit"},
    };
    for (const auto& c : cases) {
        // Caught as the common base, which proves the derivation as well: a class outside
        // EInitializationError would be reported as the wrong type.
        expectThrown<EInitializationError>(
            c.raise,
            [&](const EInitializationError& e) {
                EXPECT_EQ(e.getCode(), c.code) << c.message;
                EXPECT_STREQ(e.what(), c.message);
                // Also catchable as std::runtime_error, for callers that know nothing of
                // initialisation codes.
                EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr) << c.message;
            },
            c.message);
    }
}

// Fixed messages, and the base each class is caught by.
TEST(Exceptions, FixedMessagesAndBases)
{
    const struct {
        std::function<void()> raise;
        const char* message;
        // Checked in both directions: a class marked false fails the test if it starts to derive
        // from std::runtime_error, since handlers for that type would then begin to catch it.
        bool runtimeError; // else derived from std::exception only
    } cases[] = {
        {[] { throw EInvalidQJ63CombinedDevice(); }, "Invalid QJ63 combi device!", true},
        {[] { throw I2CNoAckError(); }, "I2C no ack", true},
        {[] { throw I2CBitError(); }, "I2C bit error", true},
        {[] { throw I2CUnknownError(); }, "I2C unknown error", true},
        {[] { throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ); }, "Eeprom read", true},
        {[] { throw EInvalidEeprom(EInvalidEeprom::READ_FAILED); }, "Failed to read EEPROM!", true},
        {[] { throw EInvalidEeprom(EInvalidEeprom::INVALID_HEADER); }, "Invalid EEPROM header!", true},
        {[] { throw ENoFirmware(ENoFirmware::NO_FIRMWARE); }, "No firmware", true},
        {[] { throw ENoFirmware(ENoFirmware::OLD_FIRMWARE); }, "Old firmware!", true},
        {[] { throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::TIMEOUT); },
         "Sync measurement timeout!!!", true},
        {[] { throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::NO_EDGE); },
         "Failed to find edge location!!!", true},
        {[] { throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::START_FAILED); },
         "Failed to start sync measurement!!!", true},
        {[] { throw EInvalidVersion(Version(1, 0, 0, 0), Version()); }, "EInvalidVersion", false},
        {[] { throw EInvalidFirmwareVersion(Version(1, 0, 0, 0), Version()); }, "EInvalidFirmwareVersion",
         false},
        {[] { throw FX2ResultError(); }, "", false},
        {[] { throw MorvakUSBStatusError("Timeout"); }, "USB Error: Timeout", false},
        {[] { throw MorvakUSBStatusError(""); }, "USB Error: ", false},
        {[] { throw MorvakUSBStatusError(nullptr); }, "USB Error: ", false},
    };
    for (const auto& c : cases) {
        // Every row shares std::exception as its base, so one catch type serves the whole table.
        expectThrown<std::exception>(
            c.raise,
            [&](const std::exception& e) {
                EXPECT_STREQ(e.what(), c.message);
                // The cast yields null when the object is not a runtime_error, so the comparison
                // turns it into the bool to match. For I2CBitError it gives true, for
                // FX2ResultError false.
                EXPECT_EQ(dynamic_cast<const std::runtime_error*>(&e) != nullptr, c.runtimeError)
                    << c.message;
            },
            c.message);
    }
}

TEST(Exceptions, InvalidFirmwareVersionIsAnInvalidVersionAndKeepsBothVersionsWhenCopied)
{
    // Thrown as the firmware class but caught as its base, as a handler for any version mismatch
    // would do.
    expectThrown<EInvalidVersion>(
        [] { throw EInvalidFirmwareVersion(Version(1, 2, 3, 0, "-req"), Version(1, 2, 2, 7, "-found")); },
        [](const EInvalidVersion& e) {
            // The copy is sliced to EInvalidVersion, so both versions must be kept in the base and
            // not in the derived class.
            const EInvalidVersion copy = e; // as an item keeps it
            EXPECT_EQ(copy.getRequired().toString(), "1.2.3.0-req");
            EXPECT_EQ(copy.getFound().toString(), "1.2.2.7-found");
            // Asks the caught object and not the copy, which has lost its derived type.
            EXPECT_NE(dynamic_cast<const EInvalidFirmwareVersion*>(&e), nullptr);
        },
        "EInvalidFirmwareVersion");
}

TEST(Exceptions, ThrowExceptionThrowsACopyOfItsArgumentOrTakesOverATemporary)
{
    // A const lvalue: what is thrown must have the plain type I2CUnknownError, with reference and
    // const removed.
    const I2CUnknownError original;
    EXPECT_THROW(throwException(original), I2CUnknownError);
    EXPECT_STREQ(original.what(), "I2C unknown error"); // copied, the original kept

    // Passing through throwException must keep the derived object whole, so the code 10007 set by
    // the derived class is still there when it is caught as the base.
    expectThrown<EInitializationError>([] { throwException(EInitializationErrorQorbitFlashingFailed()); },
                                       [](const EInitializationError& e) {
                                           EXPECT_EQ(e.getCode(), 10007);
                                           EXPECT_STREQ(e.what(), "Failed to flash Qorbit");
                                       },
                                       "temporary initialisation error");

    FX2ResultError reply("status 3");
    // After the move reply is not looked at again; the thrown object must carry the text.
    expectThrown<FX2ResultError>([&] { throwException(std::move(reply)); },
                                 [](const FX2ResultError& e) { EXPECT_STREQ(e.what(), "status 3"); },
                                 "moved FX2 reply");

    // A standard exception works as well, so throwException is not tied to the library's own
    // classes.
    expectThrown<std::runtime_error>(
        [] { throwException(std::runtime_error("line 7: bad record")); },
        [](const std::runtime_error& e) { EXPECT_STREQ(e.what(), "line 7: bad record"); }, "runtime error");
}

} // namespace
