#pragma once
// Sample values of the data-model records, each with every optional present and
// no field left at its default, plus small helpers for tests that edit JSON texts.

#include "kit/model/device.h"
#include "kit/model/machine.h"
#include "kit/model/rows.h"
#include "kit/model/run.h"
#include "kit/wire/json_coding.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lw::test {

MachineSnapshot sampleSnapshot();
ProcessRow sampleProcessRow();
ServiceRow sampleServiceRow();
ContainerRow sampleContainerRow();
PortRow samplePortRow();
TmuxWindow sampleTmuxWindow();
TmuxSession sampleTmuxSession();
FileEntry sampleFileEntry();
Pending samplePending();
Run sampleRun();
Step sampleStep();
FileDiff sampleFileDiff();
Repo sampleRepo();
Attachment sampleAttachment();
NewRunRequest sampleNewRunRequest();
PairedDevice samplePairedDevice();
HostInfo sampleHostInfo();

// The object text with one more member appended; a member already there is
// overridden, because the reader keeps the last of duplicate names.
std::string withMember(std::string_view objectText, std::string_view member);
// The object text without the member `key`.
std::string without(std::string_view objectText, std::string_view key);
// The member names of the object text.
std::set<std::string> keysOf(std::string_view objectText);

// The kind of error reading `text` as T gives; absent when it reads.
template <class T>
std::optional<json::ErrorKind> decodeFailure(std::string_view text)
{
    try {
        (void)json::decode<T>(text);
        return std::nullopt;
    } catch (const json::DecodingError& e) {
        return e.kind;
    }
}

} // namespace lw::test
