#include "tools/qcpack/pack/worker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/pack/group_stager.h"

namespace qcpack_cli {
namespace {

const QC_STREAM kGroupStream = [] {
  QC_STREAM h;
  h.streamId = QCStreamIdOf("GRUP");
  h.firstPiece = 1;
  return h;
}();

}  // namespace

int Worker::Init(const SecretBytes* key) {
  const QString keyText = key ? QString(key->chars(), key->size()) : QString();
  const int rc = packer_.InitQCStreamPacker(job_.options.compress ? FRAMED_STREAM_ALGORITHM : 0,
                                            job_.options.encrypt ? job_.options.cipher : 0, keyText,
                                            nullptr);
  if (rc == 0) packer_.SealHeaders(true);
  return rc;
}

void Worker::Run() {
  std::thread reader([this] {
    GroupStager read(job_.macKey, kStage, job_.options.verbose, job_.console, pipe_);
    GroupJob g;
    while (job_.jobs.Pop(&g)) {
      if (!read.Read(g)) {
        AbortAll();
        break;
      }
    }
    pipe_.Close();
  });
  if (!PackAll()) AbortAll();
  reader.join();
}

bool Worker::PackIndex(const format::GroupBegin& begin, const std::vector<unsigned char>& head, ByteSpool& items,
                       const std::vector<unsigned char>& tail, const GroupRecords::Sink& sink, Digest* digest,
                       const std::vector<ByteSpool*>& after) {
  GroupRecords records(sink);
  packer_.records = &records;
  const std::vector<unsigned char> beginBody = begin.Encode();
  records.Add(format::kGroupBegin, beginBody);
  Hasher h(job_.macKey, format::kIndexLabel);
  h.Update(beginBody.data(), beginBody.size());
  QC_STREAM header = kGroupStream;
  header.streamId = QCStreamIdOf("INDX");
  header.streamLength = begin.streamLength;
  packer_.Start(&header);
  std::vector<unsigned char> stage(kStage);
  size_t used = 0;
  const auto give = [&](const unsigned char* data, size_t n) {
    h.Update(data, n);
    while (n > 0) {
      const size_t k = std::min(n, kStage - used);
      std::memcpy(stage.data() + used, data, k);
      used += k;
      data += k;
      n -= k;
      if (used == kStage) {
        packer_.Add(stage.data(), static_cast<unsigned long>(used));
        used = 0;
      }
    }
    return records.ok();
  };
  bool ok = give(head.data(), head.size()) && items.ReadAll(kStage, give) && give(tail.data(), tail.size());
  for (ByteSpool* more : after) ok = ok && more->ReadAll(kStage, give);
  if (used != 0) packer_.Add(stage.data(), static_cast<unsigned long>(used));
  format::GroupEnd end;
  end.group = begin.group;
  end.digest = h.Finish();
  records.CloseData();
  end.packed = records.packed();
  records.Add(format::kGroupEnd, end.Encode());
  *digest = end.digest;
  packer_.records = nullptr;
  ok = records.ok() && ok;
  return ok && sink(records.Take());
}

void Worker::AbortAll() {
  job_.out.Abort();
  job_.jobs.Abort();
  pipe_.Abort();
}

bool Worker::PackAll() {
  StageMessage m;
  std::unique_ptr<GroupRecords> records;
  format::GroupBegin begin;
  while (pipe_.Receive(&m)) {
    if (Interrupted() || job_.out.aborted()) return false;
    switch (m.kind) {
      case StageMessage::kStart: {
        begin = m.begin;
        const uint64_t group = begin.group;
        OrderedGroups& out = job_.out;
        records.reset(new GroupRecords([&out, group](std::vector<unsigned char>&& bytes) {
          GroupChunk c;
          c.group = group;
          c.bytes = std::move(bytes);
          return out.Push(std::move(c));
        }));
        packer_.records = records.get();
        packer_.failed = false;
        records->Add(format::kGroupBegin, begin.Encode());
        QC_STREAM header = kGroupStream;
        header.streamLength = begin.streamLength;
        packer_.Start(&header);
        break;
      }
      case StageMessage::kBytes:
        if (!records) return false;
        packer_.Add(m.buffer.data(), static_cast<unsigned long>(m.used));
        pipe_.GiveBack(std::move(m.buffer));
        break;
      case StageMessage::kEnd:
        if (!records || !EndGroup(begin, *records, m)) return false;
        records.reset();
        break;
    }
  }
  return !records && !job_.out.aborted() && !Interrupted();
}

bool Worker::EndGroup(const format::GroupBegin& begin, GroupRecords& records, StageMessage& m) {
  const uint64_t group = begin.group;
  if (packer_.OverfedBytes() != 0) {
    // A file gave more than its stat size: a change, as for one that grew.
    job_.console.Changed("group " + std::to_string(group) + " was given " +
                         std::to_string(packer_.OverfedBytes()) + " bytes more than it holds; they are not stored");
  }
  if (packer_.failed) job_.console.Error("the packer could not encrypt part of group " + std::to_string(group));
  packer_.records = nullptr;
  GroupChunk last;
  last.group = group;
  last.last = true;
  last.kind = begin.kind;
  last.items = begin.items;
  last.firstEntry = begin.firstEntry;
  last.end.group = group;
  last.end.digest = m.digest;
  records.CloseData();
  last.end.packed = records.packed();
  records.Add(format::kGroupEnd, last.end.Encode());
  last.bytes = records.Take();
  last.names = std::move(m.names);
  last.notices = std::move(m.notices);
  return records.ok() && job_.out.Push(std::move(last));
}

}  // namespace qcpack_cli
