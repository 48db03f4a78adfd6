/*
 * Runs the peripheral marshaller's SD card status, LED status, SD format request and SD format
 * response through a shared table of accept and refuse cases, then checks how values outside the
 * enumeration tables serialize. An accepted case pairs a value with its exact compact text; a
 * refused case gives a text and the value the output held beforehand, which must survive the
 * failed parse.
 */
#include "liboxio/marshal/marshaller_peripheral.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

namespace {

TEST(MarshallerPeripheral, DocumentsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    const auto sd = OXTEST_CODEC(SdCardStatusInfo, "SD status", MarshallerPeripheral::serializeSdStatus,
        MarshallerPeripheral::parseSdStatus);
    const auto leds = OXTEST_CODEC(StatusLeds, "LED status", MarshallerPeripheral::serializeLedStatus,
        MarshallerPeripheral::parseLedStatus);
    const auto format = OXTEST_CODEC(bool, "SD format request", MarshallerPeripheral::serializeSdFormat,
        MarshallerPeripheral::parseSdFormat);
    const auto formatResp = OXTEST_CODEC(SdFormatResp, "SD format response",
        MarshallerPeripheral::serializeSdFormatResp, MarshallerPeripheral::parseSdFormatResp);

    // Old values that refused texts must leave in place; accepted cases that are given one show
    // the parse overwrites every member.
    const SdCardStatusInfo oldSd(true, "/old", 1, 2, true);
    const StatusLeds oldLeds(StatusLedsColour::RED, StatusLedsColour::RED, StatusLedsColour::RED, StatusLedsColour::RED);

    // StatusLeds constructor arguments run power, sd-card, can, lan, as the "every colour" case
    // shows: GREEN, GREEN_BLINKING, ORANGE, ORANGE_BLINKING give power green, sd-card
    // green-blinking, can orange and lan orange-blinking. Sizes are read as signed 64-bit, so
    // negative and fractional sizes are refused while INT64_MAX is accepted.
    oxtest::runMarshalCases({
        sd.accepts("a mounted card", SdCardStatusInfo(true, "/media/sd0", 31268536320ull, 1048576, false),
            R"({"available_storage":31268536320,"error":false,"mounted":true,"mountpoint":"/media/sd0","used_storage":1048576})"),
        sd.accepts("no card", SdCardStatusInfo(), R"({"available_storage":0,"error":false,"mounted":false,"mountpoint":"","used_storage":0})",
            oldSd),
        // The schema engine reads integers as signed 64-bit values: sizes up to 8 EiB.
        sd.accepts("the largest sizes", SdCardStatusInfo(false, "", INT64_MAX, INT64_MAX, true),
            R"({"available_storage":9223372036854775807,"error":true,"mounted":false,"mountpoint":"","used_storage":9223372036854775807})"),
        sd.refuses("a missing member",
            R"({"available_storage":0,"error":false,"mounted":true,"mountpoint":"/media/sd0"})", oldSd),
        sd.refuses("a negative size",
            R"({"available_storage":-1,"error":false,"mounted":true,"mountpoint":"","used_storage":0})", oldSd),
        sd.refuses("a string flag",
            R"({"available_storage":0,"error":"no","mounted":true,"mountpoint":"","used_storage":0})", oldSd),
        sd.refuses("a fractional size",
            R"({"available_storage":0.5,"error":false,"mounted":true,"mountpoint":"","used_storage":0})", oldSd),

        leds.accepts("all off", StatusLeds(), R"({"can":"off","lan":"off","power":"off","sd-card":"off"})", oldLeds),
        leds.accepts("every colour",
            StatusLeds(StatusLedsColour::GREEN, StatusLedsColour::GREEN_BLINKING, StatusLedsColour::ORANGE,
                StatusLedsColour::ORANGE_BLINKING),
            R"({"can":"orange","lan":"orange-blinking","power":"green","sd-card":"green-blinking"})"),
        leds.accepts("red",
            StatusLeds(StatusLedsColour::RED, StatusLedsColour::RED_BLINKING, StatusLedsColour::OFF, StatusLedsColour::RED),
            R"({"can":"off","lan":"red","power":"red","sd-card":"red-blinking"})"),
        leds.refuses("an unknown sd-card colour", R"({"can":"off","lan":"off","power":"green","sd-card":"blue"})",
            oldLeds),
        leds.refuses("an unknown last colour", R"({"can":"off","lan":"purple","power":"green","sd-card":"off"})",
            oldLeds),
        leds.refuses("a missing LED", R"({"can":"off","power":"green","sd-card":"off"})", oldLeds),
        leds.refuses("a numeric colour", R"({"can":0,"lan":"off","power":"green","sd-card":"off"})", oldLeds),

        format.accepts("format", true, R"({"format":true})"),
        format.accepts("no format", false, R"({"format":false})", true),
        format.refuses("a string", R"({"format":"yes"})", true),

        formatResp.accepts("ok", SdFormatResp::OK, R"({"status":"ok"})", SdFormatResp::ERROR),
        formatResp.accepts("error", SdFormatResp::ERROR, R"({"status":"error"})"),
        formatResp.refuses("failed", R"({"status":"failed"})", SdFormatResp::ERROR),
    });
}

TEST(MarshallerPeripheral, ValuesOutsideTheTables)
{
    std::string out;
    // The sd-card colour 9 has no entry in the colour table; serializing still succeeds and writes
    // "off" for it.
    StatusLeds leds(StatusLedsColour::GREEN, static_cast<StatusLedsColour>(9), StatusLedsColour::OFF,
        StatusLedsColour::OFF);
    ASSERT_TRUE(MarshallerPeripheral::serializeLedStatus(leds, out));
    EXPECT_EQ(json::parse(out)["sd-card"], "off");

    out = "untouched";
    // SdFormatResp has texts only for OK and ERROR; value 2 makes serialization fail without
    // writing to out.
    EXPECT_FALSE(MarshallerPeripheral::serializeSdFormatResp(static_cast<SdFormatResp>(2), out));
    EXPECT_EQ(out, "untouched");
}

} // namespace
