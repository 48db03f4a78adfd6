/*
 * Unit tests for IoValue, a tagged value whose variant holds a plain double, a RasValue
 * (temperature plus operating mode) or a JalousieValue (slat and jalousie position), together with
 * a unit id and a timeout flag. The tests pin down the unit each constructor picks, which members
 * take part in copying and equality, how comparisons and arithmetic reach the held alternative,
 * the analog and digital send conditions, and the exact text stringify produces. The tests share
 * no state and can run in any order.
 */
#include "liboxio/values/io_value.h"
#include "support/io_value_print.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace {

// Short aliases for the two numeric units the tests use; the construction test expects U1 to read
// back as unit id 1.
const UnityIDs U1 = UNIT_CELSIUS;
const UnityIDs U13 = UNIT_VOLT;

TEST(IoValue, ConstructionPicksAlternativeAndUnit)
{
    // A default value holds alternative 0 (a double of 0.0) with unit 0 and no timeout.
    IoValue def;
    EXPECT_EQ(def.value.index(), 0u);
    EXPECT_EQ(std::get<double>(def.value), 0.0);
    EXPECT_EQ(def.unit, 0u);
    EXPECT_FALSE(def.timeout);

    // Composite constructors choose the unit themselves: 46 for a room-sensor value and, below, 55
    // for a shading value.
    IoValue ras(RasValue(21.0, 2));
    EXPECT_EQ(ras.value.index(), 1u);
    EXPECT_EQ(ras.unit, 46u);
    EXPECT_EQ(std::get<RasValue>(ras.value), RasValue(21.0, 2));

    IoValue jal(JalousieValue(10, 90));
    EXPECT_EQ(jal.value.index(), 2u);
    EXPECT_EQ(jal.unit, 55u);
    EXPECT_EQ(std::get<JalousieValue>(jal.value), JalousieValue(10, 90));

    // A plain number keeps the unit it is given and lands in alternative 0.
    IoValue number(21.5, U1);
    EXPECT_EQ(number.value.index(), 0u);
    EXPECT_EQ(number.unit, 1u);
    EXPECT_FALSE(number.timeout);

    // Default-constructed composites start with every field at zero.
    EXPECT_EQ(RasValue().temperature, 0.0);
    EXPECT_EQ(RasValue().operatingMode, 0);
    EXPECT_EQ(JalousieValue().slatPosition, 0);
    EXPECT_EQ(JalousieValue().jalousiePosition, 0);
}

TEST(IoValue, CopyCarriesAllMembersIncludingTimeout)
{
    IoValue source(RasValue(19.5, 3));
    source.timeout = true;
    // Copy construction carries the timeout flag too, which equality alone could not show because
    // equality ignores it.
    IoValue copy(source);
    EXPECT_EQ(copy, source);
    EXPECT_TRUE(copy.timeout);

    // Assigning over a value of another alternative and unit replaces value, unit and timeout
    // together.
    IoValue assigned(1.0, U13);
    assigned = source;
    EXPECT_EQ(assigned.unit, 46u);
    EXPECT_EQ(std::get<RasValue>(assigned.value), RasValue(19.5, 3));
    EXPECT_TRUE(assigned.timeout);

    // Self-assignment through a reference must leave the value and flag intact.
    IoValue& self = assigned;
    assigned = self;
    EXPECT_EQ(std::get<RasValue>(assigned.value), RasValue(19.5, 3));
    EXPECT_TRUE(assigned.timeout);
}

TEST(IoValue, EqualityNeedsAlternativeUnitAndValueButIgnoresTimeout)
{
    // Equality needs the same alternative, the same unit and the same held value; each of the next
    // two lines changes only one of these.
    EXPECT_EQ(IoValue(5.0, U1), IoValue(5.0, U1));
    EXPECT_NE(IoValue(5.0, U1), IoValue(5.0, U13));
    EXPECT_NE(IoValue(5.0, U1), IoValue(5.5, U1));

    // The timeout flag takes no part in equality.
    IoValue timedOut(5.0, U1);
    timedOut.timeout = true;
    EXPECT_EQ(timedOut, IoValue(5.0, U1));

    // For composites every field counts: a different operating mode alone makes two room-sensor
    // values unequal.
    EXPECT_NE(IoValue(RasValue(21.0, 1)), IoValue(RasValue(21.0, 2)));
    EXPECT_NE(IoValue(RasValue(21.0, 1)), IoValue(RasValue(21.5, 1)));
    EXPECT_EQ(IoValue(RasValue(21.0, 1)), IoValue(RasValue(21.0, 1)));
    EXPECT_NE(IoValue(JalousieValue(10, 90)), IoValue(JalousieValue(11, 90)));
    EXPECT_EQ(IoValue(JalousieValue(10, 90)), IoValue(JalousieValue(10, 90)));

    // Same unit and same main number, but different alternatives.
    IoValue ras(RasValue(90.0, 0));
    // A number in the room-sensor unit still differs from a RasValue with the same temperature,
    // because the variant index differs.
    IoValue number(90.0, UNIT_ROOM_SENSOR);
    EXPECT_NE(ras, number);
    IoValue jal(JalousieValue(0, 90));
    IoValue jalNumber(90.0, UNIT_JALOUSIE);
    EXPECT_NE(jal, jalNumber);
}

TEST(IoValue, ComparisonsWithDoubleUseMainNumber)
{
    // The main number is what comparisons with a double look at: the temperature for a RasValue
    // and the jalousie position (not the slat) for a JalousieValue.
    struct Case {
        IoValue value;
        double main;
    };
    const Case cases[] = {
        {IoValue(20.5, U1), 20.5},
        {IoValue(RasValue(21.0, 2)), 21.0},
        {IoValue(JalousieValue(10, 90)), 90.0},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the stringified value so the failing case can be told
        // apart.
        SCOPED_TRACE(c.value.stringify());
        EXPECT_TRUE(c.value == c.main);
        EXPECT_FALSE(c.value != c.main);
        EXPECT_TRUE(c.value >= c.main);
        EXPECT_TRUE(c.value <= c.main);
        EXPECT_FALSE(c.value > c.main);
        EXPECT_FALSE(c.value < c.main);
        // The ±1 checks show the comparisons are ordinary numeric ones on the main number, not
        // only exact matches.
        EXPECT_TRUE(c.value > c.main - 1);
        EXPECT_TRUE(c.value < c.main + 1);
        EXPECT_TRUE(c.value != c.main + 1);
    }
    // With slat 10 and jalousie 90, only 90 is the main number, so the value is greater than 50
    // and not equal to 10.
    IoValue jal(JalousieValue(10, 90));
    EXPECT_TRUE(jal > 50.0);
    EXPECT_FALSE(jal == 10.0);
    // The composite types compare with a double on their own, without being wrapped in an IoValue.
    EXPECT_TRUE(JalousieValue(10, 90) == 90.0);
    EXPECT_TRUE(RasValue(21.0, 5) < 21.5);
}

TEST(IoValue, BoolConversion)
{
    // Any non-zero number, even a negative one, is true; a RasValue is judged only by its
    // temperature (mode 3 with 0.0 is false); a JalousieValue is true if either position is
    // non-zero.
    EXPECT_FALSE(static_cast<bool>(IoValue(0.0, U1)));
    EXPECT_TRUE(static_cast<bool>(IoValue(-0.1, U1)));
    EXPECT_FALSE(static_cast<bool>(IoValue(RasValue(0.0, 3))));
    EXPECT_TRUE(static_cast<bool>(IoValue(RasValue(0.5, 0))));
    EXPECT_FALSE(static_cast<bool>(IoValue(JalousieValue(0, 0))));
    EXPECT_TRUE(static_cast<bool>(IoValue(JalousieValue(1, 0))));
    EXPECT_TRUE(static_cast<bool>(IoValue(JalousieValue(0, 1))));
}

TEST(IoValue, ArithmeticActsOnHeldAlternative)
{
    IoValue number(12.5, U13);
    number.timeout = true;
    // Scaling a number changes only the double: unit and timeout stay as they were.
    number *= 2.0;
    EXPECT_EQ(std::get<double>(number.value), 25.0);
    number /= 10.0;
    EXPECT_EQ(std::get<double>(number.value), 2.5);
    EXPECT_EQ(number.unit, U13);
    EXPECT_TRUE(number.timeout);

    // For a RasValue only the temperature is scaled and the mode stays 2: 21.0 × 0.5 = 10.5, then
    // 10.5 / 2 = 5.25.
    IoValue ras(RasValue(21.0, 2));
    ras *= 0.5;
    EXPECT_EQ(std::get<RasValue>(ras.value), RasValue(10.5, 2));
    ras /= 2.0;
    EXPECT_EQ(std::get<RasValue>(ras.value), RasValue(5.25, 2));

    // The binary operator returns a scaled copy; both positions are scaled: 100 × 0.5 = 50, 200 ×
    // 0.5 = 100.
    IoValue product = IoValue(JalousieValue(100, 200)) * 0.5;
    EXPECT_EQ(std::get<JalousieValue>(product.value), JalousieValue(50, 100));
    IoValue quotient(JalousieValue(100, 200));
    // Dividing a shading value truncates each position: 100 / 3 → 33 and 200 / 3 → 66, and the
    // unit stays 55.
    quotient /= 3;
    EXPECT_EQ(std::get<JalousieValue>(quotient.value), JalousieValue(33, 66));
    EXPECT_EQ(quotient.unit, 55u);

    IoValue original(3.0, U1);
    // The binary operator leaves its left operand unchanged.
    IoValue scaled = original * 4.0;
    EXPECT_EQ(std::get<double>(scaled.value), 12.0);
    EXPECT_EQ(std::get<double>(original.value), 3.0);
}

TEST(JalousieValue, ScalingTruncatesAndKeepsLowByte)
{
    struct Case {
        JalousieValue start;
        double factor;
        bool divide;
        JalousieValue expected;
    };
    // Each case scales both positions. Fractions truncate (99 × 0.999 = 98.9 → 98, 1 × 0.999 → 0);
    // products above 255 keep their low byte (300 → 44, 600 → 88); negatives clamp to 0; x / 0
    // gives +inf and then 255; 0 / 0 gives NaN and then 0.
    const Case cases[] = {
        {JalousieValue(100, 200), 0.5, false, JalousieValue(50, 100)},
        {JalousieValue(100, 200), 3.0, true, JalousieValue(33, 66)},
        {JalousieValue(49, 7), 49.0, true, JalousieValue(1, 0)}, // divides, no reciprocal rounding
        {JalousieValue(99, 1), 0.999, false, JalousieValue(98, 0)},
        {JalousieValue(100, 200), 3.0, false, JalousieValue(44, 88)}, // 300 and 600, low byte
        {JalousieValue(10, 20), -1.0, false, JalousieValue(0, 0)},    // negative saturates at 0
        {JalousieValue(10, 20), 0.0, true, JalousieValue(255, 255)},  // +inf saturates
        {JalousieValue(0, 20), 0.0, true, JalousieValue(0, 255)},     // 0/0 is NaN: 0
    };
    for (const Case& c : cases) {
        JalousieValue v = c.start;
        // Division runs through operator/= so that cases like 7 / 49 are checked as a real
        // quotient rather than as multiplication by a reciprocal.
        if (c.divide) {
            v /= c.factor;
        } else {
            v *= c.factor;
        }
        EXPECT_EQ(v.slatPosition, c.expected.slatPosition) << int(c.start.slatPosition) << " by " << c.factor;
        EXPECT_EQ(v.jalousiePosition, c.expected.jalousiePosition)
            << int(c.start.jalousiePosition) << " by " << c.factor;
    }
}

TEST(IoValue, AnalogSendCondition)
{
    struct Case {
        IoValue a;
        IoValue b;
        double threshold;
        bool send;
    };
    // For numbers a send needs the absolute difference of the main numbers to be strictly greater
    // than the threshold, whichever way the change goes, and a unit change alone is a difference
    // of 0. For composites, or when the alternatives differ, any change sends even with a
    // threshold of 1000.
    const Case cases[] = {
        {IoValue(5.0, U1), IoValue(5.0, U1), 0.0, false},
        {IoValue(5.0, U1), IoValue(5.0, U13), 0.5, false}, // unit change alone: difference 0
        {IoValue(20.0, U1), IoValue(20.5, U1), 0.5, false}, // not strictly greater
        {IoValue(20.0, U1), IoValue(20.6, U1), 0.5, true},
        {IoValue(20.6, U1), IoValue(20.0, U1), 0.5, true},
        {IoValue(20.0, U1), IoValue(19.4, U1), 0.5, true},
        {IoValue(RasValue(21.0, 1)), IoValue(RasValue(21.0, 2)), 1000.0, true},
        {IoValue(RasValue(21.0, 1)), IoValue(RasValue(21.0, 1)), 0.0, false},
        {IoValue(JalousieValue(10, 90)), IoValue(JalousieValue(10, 91)), 1000.0, true},
        {IoValue(90.0, UNIT_JALOUSIE), IoValue(JalousieValue(0, 90)), 1000.0, true},
    };
    for (const Case& c : cases) {
        // The double overload of checkTransmissionSendCondition is the analog form; the bool
        // overload below is the digital form.
        EXPECT_EQ(IoValue::checkTransmissionSendCondition(c.a, c.b, c.threshold), c.send)
            << c.a.stringify() << " / " << c.b.stringify() << " threshold " << c.threshold;
    }
}

TEST(IoValue, DigitalSendCondition)
{
    struct Case {
        IoValue a;
        IoValue b;
        bool enabled;
        bool send;
    };
    // The digital form sends only when enabled and the held values differ; units are ignored,
    // while a different alternative still counts as a change.
    const Case cases[] = {
        {IoValue(1.0, UNIT_DIGITAL_43), IoValue(0.0, UNIT_DIGITAL_43), true, true},
        {IoValue(1.0, UNIT_DIGITAL_43), IoValue(0.0, UNIT_DIGITAL_43), false, false},
        {IoValue(1.0, UNIT_DIGITAL_43), IoValue(1.0, UNIT_DIGITAL_44), true, false}, // units ignored
        {IoValue(1.0, UNIT_DIGITAL_43), IoValue(1.0, UNIT_DIGITAL_43), true, false},
        {IoValue(RasValue(1.0, 0)), IoValue(RasValue(1.0, 1)), true, true},
        {IoValue(JalousieValue(1, 0)), IoValue(JalousieValue(1, 0)), true, false},
        {IoValue(1.0, UNIT_ROOM_SENSOR), IoValue(RasValue(1.0, 0)), true, true}, // alternatives differ
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IoValue::checkTransmissionSendCondition(c.a, c.b, c.enabled), c.send)
            << c.a.stringify() << " / " << c.b.stringify() << " enabled " << c.enabled;
    }
}

TEST(IoValue, Stringify)
{
    // Numbers print with six decimals after the unit id; composites print their own field labels
    // instead of "value:".
    EXPECT_EQ(IoValue(21.5, U1).stringify(), "unit: 1 value: 21.500000");
    EXPECT_EQ(IoValue(-3.25, UNIT_NONE).stringify(), "unit: 0 value: -3.250000");
    EXPECT_EQ(IoValue(RasValue(21.5, 2)).stringify(), "unit: 46 temp: 21.500000 operationMode:2");
    EXPECT_EQ(IoValue(JalousieValue(10, 90)).stringify(), "unit: 55 slatPos: 10 jalousiePos:90");
    // The unit prints as an unsigned 32-bit number, and a set timeout appends " (timeout)".
    IoValue timedOut(7.0, static_cast<UnityIDs>(4000000000u));
    timedOut.timeout = true;
    EXPECT_EQ(timedOut.stringify(), "unit: 4000000000 value: 7.000000 (timeout)");

    // The largest double prints every integer digit, so the check looks only at the leading digits
    // and the six-decimal tail.
    const std::string huge = IoValue(std::numeric_limits<double>::max(), U1).stringify();
    EXPECT_EQ(huge.rfind("unit: 1 value: 17976931348623157", 0), 0u);
    EXPECT_EQ(huge.substr(huge.size() - 7), ".000000");

    // A room-sensor temperature of the same size takes the long path as well.
    IoValue hugeRoom(RasValue(-std::numeric_limits<double>::max(), 3));
    hugeRoom.timeout = true;
    // The checked 33-character tail covers the decimals, the mode field and the timeout suffix.
    const std::string room = hugeRoom.stringify();
    EXPECT_EQ(room.rfind("unit: 46 temp: -17976931348623157", 0), 0u) << room;
    EXPECT_EQ(room.substr(room.size() - 33), ".000000 operationMode:3 (timeout)") << room;
}

} // namespace
