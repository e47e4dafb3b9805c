/*
 * Stores what the simulated driver emits and renders it as a text transcript. Each kind of record
 * has its own vector, and m_entries ties them together by noting kind, index and time for each
 * arrival. Transcript sorts a copy of those entries by time and looks each record up by index. The
 * indexes must therefore stay valid: records are only appended, a removed counter is merely marked
 * dead, and Clear empties m_entries along with the records. Trace lines also go to the registered
 * listeners as they arrive.
 */
#include "sim/Sinks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Writes at most limit bytes as hex pairs and then says how many were left out: 70 bytes with a
// limit of 64 give 128 digits followed by "...(+6)".
std::string HexBytes(const std::vector<std::uint8_t>& bytes, std::size_t limit) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const std::size_t shown = std::min(bytes.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (bytes.size() > shown) text += "...(+" + std::to_string(bytes.size() - shown) + ")";
    return text;
}

// One line per record: control characters become visible escapes.
std::string OneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else if (c == '\t') line += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20) line += "\\x" + HexBytes({static_cast<std::uint8_t>(c)}, 1);
        else line += c;
    }
    return line;
}

std::uint16_t Read16(const std::vector<std::uint8_t>& p, std::size_t at) {
    // Little-endian. There is no bounds check, so the caller must make sure that at + 1 lies
    // inside the packet.
    return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
}

std::uint32_t Read32(const std::vector<std::uint8_t>& p, std::size_t at) {
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 would not fit a signed int. The caller must ensure at + 3 is inside the packet.
    return static_cast<std::uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t(p[at + 3]) << 24);
}

// The error-log packet as written: code, insertion strings and dump words.
// Every offset and count in it is checked against the captured bytes.
std::string DescribePacket(const std::vector<std::uint8_t>& p) {
    constexpr std::size_t kDumpDataOffset = 40;
    // The fixed header ends where the dump data starts, at byte 40. Once this passes, the
    // fixed-offset reads below (2, 4, 6 and 12) are in range.
    if (p.size() < kDumpDataOffset) return "(" + std::to_string(p.size()) + " bytes, too short for a packet)";
    std::string text = Hex32(Read32(p, 12));
    const std::size_t dumpBytes = Read16(p, 2);
    const std::size_t strings = Read16(p, 4);
    std::size_t at = Read16(p, 6);
    for (std::size_t i = 0; i < strings; ++i) {
        if (at >= p.size()) {
            text += " (strings run past the packet)";
            break;
        }
        std::string value;
        bool terminated = false;
        // Strings are 16-bit characters ending in a zero, stored back to back. With "A" at offset
        // 40, its zero is at 42 and the next string starts at 44. The at + 1 test keeps a lone
        // last byte from being read as half a character.
        for (; at + 1 < p.size(); at += 2) {
            const std::uint16_t c = Read16(p, at);
            if (c == 0) {
                terminated = true;
                at += 2;
                break;
            }
            if (c < 0x80) value += static_cast<char>(c);
            else value += "\\u" + HexBytes({static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)}, 2);
        }
        text += " \"" + OneLine(value) + "\"";
        if (!terminated) {
            text += " (unterminated)";
            break;
        }
    }
    if (dumpBytes != 0) {
        text += " dump";
        // The end is clamped to the captured bytes, and only whole 32-bit words are printed. A
        // dump size of 6 in a 48-byte packet gives end 46, so one word is shown and the last two
        // bytes are dropped.
        const std::size_t end = std::min(p.size(), kDumpDataOffset + dumpBytes);
        for (std::size_t off = kDumpDataOffset; off + 4 <= end; off += 4) text += " " + Hex32(Read32(p, off));
        if (kDumpDataOffset + dumpBytes > p.size()) text += " (dump runs past the packet)";
    }
    return text;
}

}  // namespace

std::string FormatTime(VTime t) {
    char text[48];
    std::snprintf(text, sizeof text, "[%5llu.%09llu]", static_cast<unsigned long long>(t / kNsPerSec),
                  static_cast<unsigned long long>(t % kNsPerSec));
    return text;
}

Sinks::Sinks(Machine& machine) : m_machine(machine) {}

void Sinks::AddEventLog(EventLogRecord record) {
    // The entry goes in first, while size() is still the index the record is about to get, and
    // before the move takes the record away. AddEtw follows the same order.
    m_entries.push_back({EntryKind::EventLog, m_eventLog.size(), record.when});
    m_eventLog.push_back(std::move(record));
}

void Sinks::AddEtw(EtwRecord record) {
    m_entries.push_back({EntryKind::Etw, m_etw.size(), record.when});
    m_etw.push_back(std::move(record));
}

void Sinks::AddTrace(std::uint8_t level, std::uint32_t flags, std::string text) {
    // The context name is asked for only when a simulation exists; otherwise the line carries "-".
    TraceRecord record{m_machine.Sim().Now(), HaveSimulation() ? CurrentContextName() : std::string("-"), level, flags,
                       std::move(text)};
    m_entries.push_back({EntryKind::Trace, m_traces.size(), record.when});
    // Stores a copy and keeps the local one for the listeners. A listener that traces re-enters
    // this function and may reallocate m_traces, which would invalidate a reference into it.
    m_traces.push_back(record);
    // By index: a listener may add listeners or traces of its own.
    for (std::size_t i = 0; i < m_traceListeners.size(); ++i) m_traceListeners[i](record);
}

std::uint32_t Sinks::AddCounterInstance(CounterInstance instance) {
    // Whatever id and live the caller filled in are overwritten. Ids start at 1 and Clear does not
    // reset the counter, so surviving instances keep distinct ids.
    instance.id = m_nextCounterId++;
    instance.live = true;
    m_entries.push_back({EntryKind::CounterAdded, m_counters.size(), m_machine.Sim().Now()});
    m_counters.push_back(std::move(instance));
    return m_counters.back().id;
}

void Sinks::RemoveCounterInstance(std::uint32_t id) {
    for (std::size_t i = 0; i < m_counters.size(); ++i) {
        CounterInstance& counter = m_counters[i];
        // An unknown id or a second removal matches nothing, so the call ends without adding an
        // entry.
        if (counter.id != id || !counter.live) continue;
        counter.live = false;
        // The values belonged to the instance's owner, which is going away.
        counter.read = nullptr;
        // Uses the same index as the added entry. The element stays in the vector so that both
        // transcript lines can still name it.
        m_entries.push_back({EntryKind::CounterRemoved, i, m_machine.Sim().Now()});
        return;
    }
}

void Sinks::Clear() {
    m_eventLog.clear();
    m_etw.clear();
    m_traces.clear();
    // Must go together with the erasures around it: the entries hold indexes, and dropping dead
    // counters shifts the ones behind them. Trace listeners stay registered.
    m_entries.clear();
    // Live counter instances stay: their owners still hold them.
    m_counters.erase(std::remove_if(m_counters.begin(), m_counters.end(), [](const CounterInstance& c) { return !c.live; }),
                     m_counters.end());
}

void Sinks::OnTrace(std::function<void(const TraceRecord&)> listener) { m_traceListeners.push_back(std::move(listener)); }

std::string Sinks::Transcript() const {
    std::vector<Entry> entries = m_entries;
    // Event-log and ETW records bring their own time, so arrival order need not be time order. The
    // stable sort keeps records with equal times in the order they arrived.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.when < b.when; });
    std::string out;
    for (const Entry& entry : entries) {
        out += FormatTime(entry.when);
        switch (entry.kind) {
            case EntryKind::EventLog: {
                const EventLogRecord& r = m_eventLog[entry.index];
                out += " event " + r.source + " " + DescribePacket(r.packet);
                break;
            }
            case EntryKind::Etw: {
                const EtwRecord& r = m_etw[entry.index];
                out += " etw " + r.provider + " id=" + std::to_string(r.id) + " v" + std::to_string(r.version) +
                       " channel=" + std::to_string(r.channel) + " level=" + std::to_string(r.level) +
                       " opcode=" + std::to_string(r.opcode) + " task=" + std::to_string(r.task) + " keyword=0x";
                char keyword[24];
                std::snprintf(keyword, sizeof keyword, "%llx", static_cast<unsigned long long>(r.keyword));
                out += keyword;
                for (const auto& data : r.data) out += " " + HexBytes(data, 64);
                break;
            }
            case EntryKind::Trace: {
                const TraceRecord& r = m_traces[entry.index];
                // Level 0 marks a plain debug print, which is shown without level or flags.
                if (r.level == 0) out += " print " + r.context + ": ";
                else out += " trace L" + std::to_string(r.level) + " " + Hex32(r.flags) + " " + r.context + ": ";
                out += OneLine(r.text);
                break;
            }
            case EntryKind::CounterAdded:
            case EntryKind::CounterRemoved: {
                // Removal changes only live and read, so the added line reads the same whether or
                // not the counter has since gone.
                const CounterInstance& c = m_counters[entry.index];
                out += entry.kind == EntryKind::CounterAdded ? " counter + " : " counter - ";
                out += c.set + " \"" + OneLine(c.instance) + "\" (id " + std::to_string(c.id) + ")";
                break;
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace sim
