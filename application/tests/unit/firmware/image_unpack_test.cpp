/*
 * Tests UnpackFirmwareImage, which finds a container resource by id, removes an outer layer that
 * XxteaCode applies under the image key, and copies the recovered HEX or zip file into a caller
 * buffer while reporting the identity for that id. Containers come either from PackImageContainer
 * or are built by hand with Plain and then Seal, so damaged headers can be produced. The fixture
 * holds the resource table, a fresh file buffer that starts as all 0xFF, and identity outputs that
 * start at -1. This lets each test tell exactly what a call wrote. Every failure must leave the
 * buffer untouched.
 */
#include "firmware/image_unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/image_container.h"
#include "firmware/image_key.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The outer key used by Pack, Seal and the fixture's calls unless a test passes another.
const TeaKey kKey = ImageKeyFromText("Unit-Test-Image-Key!");
// Written into the first 16 container bytes by Plain and handed to PackImageContainer, so
// hand-made and packed containers carry the same inner key.
const TeaKey kInnerKey{0x0BADF00D, 0x12345678, 0x9ABCDEF0, 0x0F1E2D3C};
constexpr int kId = 153;  // 0x7A5E / 0xE065 / 0x0443

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Compared byte for byte after the round trip, so the CRLF line ends must survive unpacking
// unchanged.
const Bytes kHexFile = ToBytes(
    ":100000000102030405060708090A0B0C0D0E0F1068\r\n"
    ":00000001FF\r\n");

// EXPECT_TRUE records a failed pack but does not stop the test, which then goes on with whatever
// the container holds.
Bytes Pack(const Bytes& file, const TeaKey& key = kKey) {
  Bytes container;
  EXPECT_TRUE(PackImageContainer(file, key, kInnerKey, {1, 2, 3, 4, 5, 6, 7}, container));
  return container;
}

// Applies the outer layer to hand-made container contents.
Bytes Seal(Bytes plain, const TeaKey& key = kKey) {
  // Words are read little-endian; any bytes past the last whole word are left as they are and
  // never enciphered.
  std::vector<std::uint32_t> words(plain.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The top byte is widened to unsigned before the shift by 24, because the promoted int would
    // overflow for bytes of 0x80 and above.
    words[i] = plain[4 * i] | plain[4 * i + 1] << 8 | plain[4 * i + 2] << 16 |
               static_cast<std::uint32_t>(plain[4 * i + 3]) << 24;
  }
  // With fewer than two words XxteaCode returns 1 and leaves them alone, so very short inputs come
  // back unchanged.
  XxteaCode(words.data(), static_cast<std::int32_t>(words.size()), key);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      plain[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return plain;
}

// Plain container bytes: inner key, pad count, then `payload_size` bytes of payload.
Bytes Plain(std::int32_t pad_count, std::size_t payload_size) {
  // Every byte not overwritten below, including the whole payload, is a space (0x20).
  Bytes plain(kContainerPayloadOffset + payload_size, 0x20);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      plain[4 * i + b] = static_cast<std::uint8_t>(kInnerKey[i] >> (8 * b));
  }
  // The pad count is stored little-endian as its two's-complement bit pattern, so -1 becomes four
  // 0xFF bytes.
  for (std::size_t b = 0; b < 4; ++b) {
    plain[kContainerPadCountOffset + b] =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(pad_count) >> (8 * b));
  }
  return plain;
}

// Each field starts at -1, so a test can tell that the call never wrote it.
struct Identity {
  std::int32_t vid = -1;
  std::int32_t pid = -1;
  std::int32_t version = -1;
};

class ImageUnpackTest : public ::testing::Test {
 protected:
  // Adding again under an id that is already present must serve the new bytes, since the loops
  // below re-install under kId and expect their latest file back.
  void Install(int id, Bytes container) {
    resources_.Add(std::string(kFirmwareResourceType), id, std::move(container));
  }

  // On entry capacity holds the buffer size; on success it holds the unpacked file length, and on
  // failure it keeps its entry value.
  UpgradeStatus Unpack(int id, std::int32_t* capacity) {
    return UnpackFirmwareImage(resources_, kKey, id, buffer_->bytes.data(), capacity,
                               &identity_.vid, &identity_.pid, &identity_.version);
  }

  // A null buffer and capacity ask for the identity alone, which skips the payload format check.
  UpgradeStatus IdentityOnly(int id) {
    return UnpackFirmwareImage(resources_, kKey, id, nullptr, nullptr, &identity_.vid,
                               &identity_.pid, &identity_.version);
  }

  // The buffer from Create starts as all 0xFF, so any byte written by a failed call shows up here.
  bool BufferUntouched() const {
    return std::all_of(buffer_->bytes.begin(), buffer_->bytes.end(),
                       [](std::uint8_t b) { return b == 0xFF; });
  }

  ResourceTable resources_;
  std::unique_ptr<FirmwareFileBuffer> buffer_ = FirmwareFileBuffer::Create();
  Identity identity_;
};

TEST_F(ImageUnpackTest, PackedHexComesBackWithTheCatalogueIdentity) {
  Install(kId, Pack(kHexFile));
  std::int32_t capacity = kFirmwareFileBufferSize;
  ASSERT_EQ(Unpack(kId, &capacity), UPG_OK);
  // Setting length makes File() cover exactly the unpacked bytes.
  buffer_->length = capacity;
  EXPECT_EQ(Bytes(buffer_->File().begin(), buffer_->File().end()), kHexFile);
  // Bytes past the file must still be 0xFF, so the copy writes only the file length.
  EXPECT_TRUE(std::all_of(buffer_->bytes.begin() + capacity, buffer_->bytes.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(identity_.vid, 0x7A5E);
  EXPECT_EQ(identity_.pid, 0xE065);
  EXPECT_EQ(identity_.version, 0x0443);
}

TEST_F(ImageUnpackTest, RoundTripsEveryPadCount) {
  // Nine consecutive file lengths move the payload end through successive positions, so the pad
  // count the packer chooses takes each of its values.
  for (std::size_t length = 5; length <= 13; ++length) {
    // The zip signature comes first because the unpacker recognises zip by it; the shortest length
    // is 5 because the signature alone is rejected.
    Bytes zip = {0x50, 0x4B, 0x03, 0x04};
    for (std::size_t i = zip.size(); i < length; ++i) zip.push_back(static_cast<std::uint8_t>(i));
    const Bytes container = Pack(zip);
    // The payload after the header always fills whole blocks, whatever the file length.
    EXPECT_EQ((container.size() - kContainerPayloadOffset) % kContainerBlockSize, 0u);
    Install(kId, container);
    std::int32_t capacity = kFirmwareFileBufferSize;
    ASSERT_EQ(Unpack(kId, &capacity), UPG_OK) << length;
    EXPECT_EQ(Bytes(buffer_->bytes.begin(), buffer_->bytes.begin() + capacity), zip);
  }
}

// The outer layer of the last container is kept between calls: it may serve only the very same
// stored bytes under the same key.
TEST_F(ImageUnpackTest, KeptOuterLayerServesOnlyTheSameBytesAndKey) {
  // Both files have the same length but different bytes, and first is installed again after
  // second, so a kept layer from an earlier container would give wrong bytes.
  const Bytes first = {0x50, 0x4B, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes second = {0x50, 0x4B, 0x03, 0x04, 8, 7, 6, 5, 4, 3, 2, 1};
  for (const Bytes& zip : {first, second, first}) {
    Install(kId, Pack(zip));
    std::int32_t capacity = kFirmwareFileBufferSize;
    ASSERT_EQ(Unpack(kId, &capacity), UPG_OK);
    EXPECT_EQ(Bytes(buffer_->bytes.begin(), buffer_->bytes.begin() + capacity), zip);
  }
  // The same stored bytes under BuildImageKey must fail, so the kept layer is tied to the key as
  // well as to the bytes.
  std::int32_t capacity = kFirmwareFileBufferSize;
  EXPECT_NE(UnpackFirmwareImage(resources_, BuildImageKey(), kId, buffer_->bytes.data(), &capacity,
                                nullptr, nullptr, nullptr),
            UPG_OK);
}

TEST_F(ImageUnpackTest, BuildKeyIsTheDefault) {
  Install(kId, Pack(kHexFile, BuildImageKey()));
  std::int32_t capacity = kFirmwareFileBufferSize;
  // This overload takes no key and unpacks a container sealed with BuildImageKey.
  EXPECT_EQ(UnpackFirmwareImage(resources_, kId, buffer_->bytes.data(), &capacity, nullptr, nullptr,
                                nullptr),
            UPG_OK);
  EXPECT_EQ(capacity, static_cast<std::int32_t>(kHexFile.size()));
}

TEST_F(ImageUnpackTest, CopiesOnlyWhenTheFileFits) {
  Install(kId, Pack(kHexFile));
  const auto length = static_cast<std::int32_t>(kHexFile.size());

  // One byte short: the call refuses with UPG_E_INVALID, leaves capacity as it was, and writes
  // nothing.
  std::int32_t capacity = length - 1;
  EXPECT_EQ(Unpack(kId, &capacity), UPG_E_INVALID);
  EXPECT_EQ(capacity, length - 1);
  EXPECT_TRUE(BufferUntouched());
  // A buffer without a capacity is refused the same way.
  EXPECT_EQ(Unpack(kId, nullptr), UPG_E_INVALID);
  EXPECT_TRUE(BufferUntouched());

  capacity = length;
  EXPECT_EQ(Unpack(kId, &capacity), UPG_OK);
  EXPECT_EQ(capacity, length);
}

TEST_F(ImageUnpackTest, IdentityQuerySkipsThePayloadTest) {
  // The payload is neither format, yet the identity query succeeds because it never looks at the
  // file.
  Install(kId, Pack(ToBytes("this is neither HEX nor zip")));
  EXPECT_EQ(IdentityOnly(kId), UPG_OK);
  EXPECT_EQ(identity_.pid, 0xE065);

  std::int32_t capacity = kFirmwareFileBufferSize;
  EXPECT_EQ(Unpack(kId, &capacity), UPG_E_IMAGE_FORMAT);
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(ImageUnpackTest, ZipIsRecognisedByItsSignatureAlone) {
  Install(kId, Pack({0x50, 0x4B, 0x03, 0x04, 0xDE, 0xAD}));
  std::int32_t capacity = kFirmwareFileBufferSize;
  EXPECT_EQ(Unpack(kId, &capacity), UPG_OK);
  EXPECT_EQ(capacity, 6);

  // capacity is still 6 here, which the 4-byte file would fit, so the failure comes from the
  // format check.
  Install(kId, Pack({0x50, 0x4B, 0x03, 0x04}));  // the signature alone is not an archive
  EXPECT_EQ(Unpack(kId, &capacity), UPG_E_IMAGE_FORMAT);
}

TEST_F(ImageUnpackTest, IdsWithoutRowOrResourceFail) {
  // These ids have a resource installed but no catalogue row, so both the full and the
  // identity-only call report the id as unknown.
  for (int id : {159, 161, 163, 165, 168}) {
    Install(id, Pack(kHexFile));
    std::int32_t capacity = kFirmwareFileBufferSize;
    EXPECT_EQ(Unpack(id, &capacity), UPG_E_IMAGE_UNKNOWN) << id;
    EXPECT_EQ(IdentityOnly(id), UPG_E_IMAGE_UNKNOWN) << id;
  }
  EXPECT_EQ(identity_.vid, -1);  // not written

  // The loop installed nothing under kId, so it has no resource; a resource of another type under
  // that id does not count either.
  EXPECT_EQ(IdentityOnly(kId), UPG_E_IMAGE_MISSING);
  resources_.Add("OTHERTYPE", kId, Pack(kHexFile));
  EXPECT_EQ(IdentityOnly(kId), UPG_E_IMAGE_MISSING);
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(ImageUnpackTest, DamagedContainersEndWithAStatus) {
  // Two extra bytes make the stored size not a whole number of 32-bit words.
  Bytes odd_size = Pack(kHexFile);
  odd_size.push_back(0);
  odd_size.push_back(0);
  const std::size_t payload = 16;
  const struct {
    const char* name;
    Bytes container;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", Seal(Bytes(16, 0))},
      {"header only, 19 bytes", Bytes(19, 0)},
      {"size not a whole number of words", odd_size},
      {"payload ends in half a block", Seal(Plain(0, payload + 4))},
      {"negative pad count", Seal(Plain(-1, payload))},
      {"pad count beyond the payload",
       Seal(Plain(static_cast<std::int32_t>(payload + 1), payload))},
      {"pad count far beyond the payload", Seal(Plain(0x7FFFFFFF, payload))},
      {"pad count covering the whole payload",
       Seal(Plain(static_cast<std::int32_t>(payload), payload))},
      {"another key", Pack(kHexFile, ImageKeyFromText("Some-Other-Key-Text!"))},
  };
  // Each Install replaces the previous case's container; every damaged one must give
  // UPG_E_IMAGE_FORMAT and leave the buffer all 0xFF.
  for (const auto& c : cases) {
    Install(kId, c.container);
    std::int32_t capacity = kFirmwareFileBufferSize;
    EXPECT_EQ(Unpack(kId, &capacity), UPG_E_IMAGE_FORMAT) << c.name;
    EXPECT_TRUE(BufferUntouched()) << c.name;
  }
}

}  // namespace
}  // namespace halvorn
