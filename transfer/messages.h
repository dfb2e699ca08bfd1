// Every text of the transfer-helper that a person reads, and every error
// word, in one table. The state file carries them byte for byte, the host
// shows them beside its own words, and tests compare them exactly: change a
// text here and only here, never by building it elsewhere.
//
// An item's failure is an Outcome: the error word that goes into its
// ErrorCode and the message that goes into its Error. A message that ends in
// the full-width colon "：" is followed by the detail of the failure
// (HResultText, state/progress.h); any other stands alone. The names the
// helper gives when a source gives none, and the words for where an item
// came from (its Source), are here too. The status words of the state file
// are its format and stay beside it (state/state_writer.h). All are UTF-16
// constants; nothing here owns or allocates anything.
#pragma once

#include <string_view>

namespace velmora::transfer {

// An item's failure as the user sees it: the code and the message that the
// detail (often an HResultText) follows.
struct Outcome {
  std::u16string_view code;
  std::u16string_view message;
};

// --- The batch (batch.cc): the batch's error text. ---
inline constexpr std::u16string_view kTakeOverFailed = u"无法安全接管来源数据对象：";
inline constexpr std::u16string_view kRetryCredentialInvalid =
    u"URL 重试凭据已失效或不属于当前用户。";
inline constexpr std::u16string_view kCancelledWhileQueued = u"用户在任务排队时取消。";
inline constexpr std::u16string_view kQueueUnavailable = u"无法创建全局传输队列。";
inline constexpr std::u16string_view kSomeFailed = u"部分项目保存失败。";
inline constexpr std::u16string_view kAllFailed = u"所有项目均保存失败。";

// --- Every adapter (adapters/item_updates.cc). ---
inline constexpr std::u16string_view kUserCancelled = u"用户取消。";
inline constexpr std::u16string_view kCancelledCode = u"Cancelled";
inline constexpr std::u16string_view kZoneMarkFailed =
    u"文件已保存，但 Windows 网络来源安全标记失败：";

// --- Names given when the source gives none, or none that is usable. ---
inline constexpr std::u16string_view kPartFallbackName = u"拖入文件";
inline constexpr std::u16string_view kInvalidName = u"无效文件名";
inline constexpr std::u16string_view kDownloadFallbackName = u"下载文件";
// A dropped picture is named kPictureNamePrefix + "YYYYMMDD_HHMMSS.png".
inline constexpr std::u16string_view kPictureNamePrefix = u"拖入图片_";
// The name a download shows until the response names it.
inline constexpr std::u16string_view kFetchingName = u"正在获取文件名…";

// --- Where an item came from (its Source). ---
inline constexpr std::u16string_view kSourceVirtual = u"虚拟文件";
inline constexpr std::u16string_view kSourceLocalTemp = u"本地临时文件";
inline constexpr std::u16string_view kSourceSavedDirectly = u"来源已直接保存到目标文件夹";
inline constexpr std::u16string_view kSourceWritingDirectly = u"来源正在直接写入目标文件夹";
inline constexpr std::u16string_view kSourceKeptLarger = u"已保留像素尺寸较大的网页图片";
inline constexpr std::u16string_view kSourceReplacedThumbnail =
    u"已用像素尺寸较大的网页图片替换缩略图";
inline constexpr std::u16string_view kSourceKeptLargerLate =
    u"异步结束后已保留像素尺寸较大的网页图片";
inline constexpr std::u16string_view kSourcePngData = u"PNG 图片数据";
inline constexpr std::u16string_view kSourceBitmapData = u"位图数据";
inline constexpr std::u16string_view kSourcePublicUrl = u"公开 URL";

// --- Virtual files (adapters/virtual/). ---
inline constexpr Outcome kInvalidDescriptorName = {u"InvalidDescriptorName",
                                                   u"文件描述符中的名称没有正确终止。"};
inline constexpr Outcome kVirtualDirectory = {
    u"VirtualDirectory", u"当前来源提供的是虚拟文件夹，Velmora 本期只支持拖入文件。"};
inline constexpr Outcome kDescriptorTooLarge = {u"DescriptorTooLarge",
                                                u"文件描述符声明的大小超过安全限制。"};
inline constexpr Outcome kFileContentsGetData = {u"FileContentsGetData", u"读取虚拟文件流失败："};
inline constexpr Outcome kTymedStorageUnsupported = {
    u"TymedStorageUnsupported", u"来源仅提供 TYMED_ISTORAGE；当前版本支持 IStream 和 HGLOBAL。"};
inline constexpr Outcome kVirtualWriteFailed = {u"VirtualWriteFailed", u"保存虚拟文件失败："};

// --- File lists (adapters/filelist/). ---
inline constexpr Outcome kAsyncDirectory = {
    u"AsyncDirectoryUnsupported", u"异步来源提供了文件夹；请从资源管理器拖入本地文件夹。"};
inline constexpr Outcome kSourceNotReady = {u"SourceNotReady", u"网页图片候选未能完成写入："};
inline constexpr Outcome kDirectNotReady = {u"DirectSourceNotReady",
                                            u"来源在目标文件夹中的文件未能完成写入："};
inline constexpr Outcome kSourceUnavailable = {u"SourceUnavailable", u"来源临时文件已不可用："};
inline constexpr Outcome kCopyFailed = {u"HDropCopyFailed", u"复制来源临时文件失败："};
inline constexpr std::u16string_view kDirectZoneFailed =
    u"文件已由来源保存，但 Windows 网络来源安全标记失败：";
inline constexpr std::u16string_view kCopyZoneFailed =
    u"图片已保存，但 Windows 网络来源安全标记失败：";
inline constexpr std::u16string_view kLosersFailed = u"已保存较大图片，但删除较小候选失败：";

// --- Pictures (adapters/images/). ---
inline constexpr Outcome kImageGetData = {u"ImageGetData", u"读取图片数据失败："};
inline constexpr Outcome kImageEncodeFailed = {u"ImageEncodeFailed", u"图片保存为 PNG 失败："};

// --- Late pictures (reconcile.cc). ---
inline constexpr Outcome kDelayedCandidateNotReady = {
    u"DelayedCandidateNotReady", u"来源在异步结束后生成了另一张图片，但无法完成收敛："};
inline constexpr Outcome kDelayedDuplicateCleanup = {u"DelayedDuplicateCleanup",
                                                     u"检测到来源延迟生成的重复图片，但清理失败："};

// --- Links (adapters/url/). ---
inline constexpr Outcome kMissingUrl = {u"MissingUrl", u"来源没有提供可读取的规范 URL。"};
inline constexpr Outcome kUnsafeUrl = {u"UnsafeUrl", u"URL 协议、凭据或主机不符合安全策略。"};
inline constexpr Outcome kHostQueueFailed = {u"HostQueueFailed", u"无法创建同主机下载队列。"};
inline constexpr Outcome kClientOpenFailed = {u"WinHttpOpen", u"无法初始化系统网络会话："};
inline constexpr Outcome kDownloadFailed = {u"HttpDownloadFailed", u"公开 URL 下载失败："};
// Said instead of kDownloadFailed's message when the link answered with a
// web page rather than a file.
inline constexpr std::u16string_view kWebPage =
    u"该拖拽只提供了网页地址，服务器没有返回可下载文件。 "
    u"来源网站没有通过系统拖放提供文件内容，Velmora也无法继承浏览器登录状态。请先在浏览器中完成下载"
    u"。";

}  // namespace velmora::transfer
