/*
 * Finds the exact text of a key's object value while parsing the JSON once with nlohmann's
 * callback parser. The parser reads through an iterator that writes its position into m_position
 * after every step. The parse callbacks turn those positions into pointers for the key, the
 * object's "{" and the position just past its "}". The pointers point into the searched string.
 */
#include "cfghubd/json_obj_finder.h"

#include <iterator>

namespace {

// A character iterator that reports, after every step, where the parser stands: the
// lexer takes characters one by one and never gives one back to its input, so the
// reported position is exactly behind the last character the parser consumed.
class PositionReportingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PositionReportingIterator() = default;
    PositionReportingIterator(const char* current, const char** report) : m_current(current), m_report(report) {}

    reference operator*() const { return *m_current; }
    // Only an iterator given a report target publishes its position. The end iterator has none.
    PositionReportingIterator& operator++()
    {
        ++m_current;
        if (m_report != nullptr) {
            *m_report = m_current;
        }
        return *this;
    }
    PositionReportingIterator operator++(int)
    {
        PositionReportingIterator before = *this;
        ++*this;
        return before;
    }
    // Equality compares positions only, so the reading iterator equals the end iterator once it
    // reaches the end, even though their report targets differ.
    bool operator==(const PositionReportingIterator& other) const { return m_current == other.m_current; }
    bool operator!=(const PositionReportingIterator& other) const { return m_current != other.m_current; }

private:
    const char* m_current = nullptr;
    const char** m_report = nullptr;
};

} // namespace

void JsonObjFinder::reset()
{
    m_inputStart = nullptr;
    m_position = nullptr;
    m_keyStart = nullptr;
    m_objBegin = nullptr;
    m_objEnd = nullptr;
    m_depth = -1;
    m_document = nlohmann::json();
}

bool JsonObjFinder::find(const std::string& text, const std::string& key)
{
    reset();
    m_key = key;
    if (text.empty() || key.empty()) {
        return false;
    }
    m_inputStart = text.data();
    m_position = m_inputStart;

    auto callback = [this](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::key:
            if (m_keyStart == nullptr && parsed.is_string() && parsed.get_ref<const std::string&>() == m_key) {
                m_depth = depth;
                // The key's closing quote has just been consumed. Example: in {"ab":{}}, the
                // position is 5, and 5 − 2 − 2 = 1 is the opening quote.
                m_keyStart = m_position - m_key.size() - 2;
            }
            break;
        case Event::object_start:
            if (m_keyStart != nullptr && m_objBegin == nullptr && depth == m_depth) {
                // object_start fires after "{" has been read. The same depth as the key marks the
                // key's own value.
                m_objBegin = m_position - 1;
            }
            break;
        case Event::object_end:
            if (m_keyStart != nullptr && m_objBegin != nullptr && m_objEnd == nullptr && depth == m_depth) {
                // object_end fires right after "}", so the end is exclusive.
                m_objEnd = m_position;
            }
            break;
        default:
            break;
        }
        return true;
    };

    PositionReportingIterator first(text.data(), &m_position);
    PositionReportingIterator last(text.data() + text.size(), nullptr);
    // A parse error gives a discarded value instead of an exception. Because the callback always
    // returns true, nothing is left out of the document.
    m_document = nlohmann::json::parse(first, last, callback, false);
    if (m_document.is_discarded()) {
        // Positions found before a later syntax error are dropped along with the result.
        m_keyStart = m_objBegin = m_objEnd = nullptr;
        m_depth = -1;
        return false;
    }
    return m_keyStart != nullptr && m_objBegin != nullptr && m_objEnd != nullptr;
}

std::string_view JsonObjFinder::rawObject() const
{
    if (m_objBegin == nullptr || m_objEnd == nullptr || m_objEnd < m_objBegin) {
        return {};
    }
    return std::string_view(m_objBegin, static_cast<size_t>(m_objEnd - m_objBegin));
}
