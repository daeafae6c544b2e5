#pragma once

#include "DraftFiles.h"
#include "MemoProtocol.h"
#include "PadPlaces.h"

#include <functional>
#include <optional>
#include <string_view>

class MemoPad;
class QWidget;

namespace tuvo::sync {
class OfflineState;
class SyncEngine;
} // namespace tuvo::sync

namespace tuvo::ui {
using tuvo::sync::OfflineState;

// Shown once when drafts could not be read; the files follow, one a line.
inline constexpr char kMsgDraftsSkipped[] =
    "읽을 수 없는 임시 저장 메모가 있어 열지 않았습니다\r파일은 그대로 남겨 둡니다:";

// After a login: every draft the member left behind in an open pad opens as a changed pad; files
// that do not read as drafts are left alone and named in one message. Each pad gets its own copy
// of onStored. Drafts closed to be stored later are not reopened: they are stored by themselves.
// placeOf tells where a draft's pad was left, if that is known; opened hears of each pad at once.
void ReopenDrafts(tuvo::sync::SyncEngine& engine, const Session& session, QWidget* messageParent,
                  const std::function<void()>& onStored, OfflineState* offline = nullptr,
                  const std::function<std::optional<tuvo::sync::PadPlace>(const FoundDraft&)>& placeOf = {},
                  const std::function<void(MemoPad*)>& opened = {});

} // namespace tuvo::ui
