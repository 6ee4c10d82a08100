// Packs, unpacks and inspects firmware image containers, for whoever ships real firmware.
//
//   halvorn-image-tool pack    [--key TEXT] [--force] IMAGE_FILE CONTAINER
//   halvorn-image-tool unpack  [--key TEXT] [--force] CONTAINER IMAGE_FILE
//   halvorn-image-tool inspect [--key TEXT] [--id N] CONTAINER
//
// The key text defaults to the one this build was configured with (HALVORN_IMAGE_KEY). The
// catalogue id of a container is taken from --id or from a file name such as 153.img.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/file_replace.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_key.h"
#include "firmware/image_unpack.h"
#include "transport/seam/program_resources.h"

namespace {

using namespace halvorn;

// Everything Run gathers from the command line; positional arguments go into paths in order, and
// their count is checked only when the command is dispatched.
struct Options {
  std::string command;
  std::vector<std::string> paths;
  std::string key_text{BuildImageKeyText()};
  // Zero means no --id was given, and Inspect then tries the file name.
  int id = 0;
  bool force = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: halvorn-image-tool pack    [--key TEXT] [--force] IMAGE_FILE CONTAINER\n"
               "       halvorn-image-tool unpack  [--key TEXT] [--force] CONTAINER IMAGE_FILE\n"
               "       halvorn-image-tool inspect [--key TEXT] [--id N] CONTAINER\n"
               "The key text (%zu characters) defaults to the build's image key.\n",
               kImageKeyTextLength);
  // Status 2 marks a usage error, apart from 1 for a failed operation.
  return 2;
}

// Far beyond any container or image file the program can carry.
constexpr std::size_t kMaxFileSize = 64u << 20;

// Reads a whole regular file; says why not on stderr.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  const char* why = nullptr;
  // Each failing outcome sets a reason and falls through to one message naming the file; kOk
  // returns at once.
  switch (ReadRegularFile(path, kMaxFileSize, bytes)) {
    case FileReadOutcome::kOk:
      return true;
    case FileReadOutcome::kMissing:
      why = "no such file";
      break;
    case FileReadOutcome::kNotRegular:
      why = "not a regular file";
      break;
    case FileReadOutcome::kCannotRead:
      why = "read error or no permission";
      break;
    case FileReadOutcome::kTooLarge:
      why = "larger than 64 MiB";
      break;
  }
  std::fprintf(stderr, "halvorn-image-tool: cannot read %s (%s)\n", path.c_str(), why);
  return false;
}

// Replaces the output only when it is complete; says why not on stderr.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // kNotWritable has its own explanation, while kCannotWrite shares the closing message below.
  switch (ReplaceFile(path, bytes)) {
    case FileWriteOutcome::kOk:
      return true;
    case FileWriteOutcome::kNotWritable:
      std::fprintf(stderr, "halvorn-image-tool: cannot write %s (may not be replaced)\n",
                   path.c_str());
      return false;
    case FileWriteOutcome::kCannotWrite:
      break;
  }
  std::fprintf(stderr, "halvorn-image-tool: cannot write %s (left as it was)\n", path.c_str());
  return false;
}

// Writing the output over the input would lose the input if anything went wrong.
bool DistinctFiles(const std::string& input, const std::string& output) {
  // Checked before either file is read, so Pack and Unpack refuse before doing any work.
  if (!SameFile(input, output)) return true;
  std::fprintf(stderr, "halvorn-image-tool: %s and %s are the same file\n", input.c_str(),
               output.c_str());
  return false;
}

const char* KindName(ImageFileKind kind) {
  switch (kind) {
    case ImageFileKind::kZip:
      return "zip";
    case ImageFileKind::kHex:
      return "HEX";
    case ImageFileKind::kInvalid:
      break;
  }
  // kInvalid and any unlisted value both end here.
  return "neither zip nor HEX";
}

const char* FamilyName(UpgradeFamily family) {
  switch (family) {
    case UpgradeFamily::kBootloaderDfu:
      return "Atmel DFU bootloader (HEX)";
    case UpgradeFamily::kTwoImage:
      return "two images (zip of core and USB HEX)";
    case UpgradeFamily::kReportProtocol:
      return "report protocol (HEX)";
    case UpgradeFamily::kPipe:
      return "pipe bootloader (HEX)";
    case UpgradeFamily::kPackage:
      return "firmware package (zip)";
  }
  return "?";
}

// The catalogue id from a file name made of digits and an extension, or 0.
int IdFromFileName(const std::string& path) {
  // Example: 153.img gives stem 153 and id 153; a stem over five characters or with any non-digit
  // gives 0, and five digits at most keep atoi within int range.
  const std::string stem = std::filesystem::path(path).stem().string();
  if (stem.empty() || stem.size() > 5) return 0;
  for (char ch : stem) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return 0;
  }
  return std::atoi(stem.c_str());
}

// Both layers removed; prints what it finds. False when the container is unusable.
bool OpenContainer(const std::vector<std::uint8_t>& container, const TeaKey& key,
                   std::vector<std::uint8_t>& file, ImageFileKind& kind, bool verbose) {
  OpenedContainer opened;
  ContainerLayout layout;
  // The layers come off in a fixed order: the outer layer, then the layout read from it, then the
  // payload deciphered with that layout, and only then is the recovered file classified.
  if (!RemoveOuterLayer(container, key, opened)) {
    std::fprintf(stderr, "halvorn-image-tool: no memory for the container\n");
    return false;
  }
  if (verbose) std::printf("container size S:      %zu bytes\n", container.size());
  // A layout that does not read is a finding about the container, so it goes to stdout with the
  // rest of the report, while lack of memory goes to stderr.
  if (!ReadContainerLayout(opened, layout)) {
    std::printf("container:             damaged (header, block size or pad count; wrong key?)\n");
    return false;
  }
  if (!DecipherPayload(opened, layout, file)) {
    std::fprintf(stderr, "halvorn-image-tool: no memory for the image file\n");
    return false;
  }
  kind = ClassifyImageFile(file);
  if (verbose) {
    std::printf("pad count P:           %u\n", layout.pad_count);
    std::printf("image file length L:   %u bytes\n", layout.file_length);
    std::printf("kind:                  %s\n", KindName(kind));
    // Only non-zip files get this line, since kind is kHex exactly when the HEX check passed.
    if (kind != ImageFileKind::kZip) {
      std::printf("HEX text check:        %s\n", kind == ImageFileKind::kHex ? "passed" : "failed");
    }
  }
  return true;
}

int Pack(const Options& options, const TeaKey& key) {
  std::vector<std::uint8_t> file;
  if (!DistinctFiles(options.paths[0], options.paths[1]) || !ReadFile(options.paths[0], file))
    return 1;
  const ImageFileKind kind = ClassifyImageFile(file);
  // --force skips both guards, so a file of any kind or size reaches PackImageContainer.
  if (!options.force) {
    if (kind == ImageFileKind::kInvalid) {
      std::fprintf(stderr,
                   "halvorn-image-tool: %s is neither a zip archive nor a HEX text that "
                   "passes the check (--force packs it anyway)\n",
                   options.paths[0].c_str());
      return 1;
    }
    if (file.size() > static_cast<std::size_t>(kFirmwareFileBufferSize)) {
      std::fprintf(stderr,
                   "halvorn-image-tool: %zu bytes exceed the program's image buffer of "
                   "%d bytes (--force packs it anyway)\n",
                   file.size(), kFirmwareFileBufferSize);
      return 1;
    }
  }
  // The inner key and fill come from random_device, so packing the same file twice gives different
  // containers.
  std::random_device entropy;
  TeaKey inner_key;
  for (std::uint32_t& word : inner_key) word = entropy();
  ContainerFill fill;
  for (std::uint8_t& byte : fill) byte = static_cast<std::uint8_t>(entropy());
  std::vector<std::uint8_t> container;
  if (!PackImageContainer(file, key, inner_key, fill, container)) {
    std::fprintf(stderr, "halvorn-image-tool: the file is too large for a container\n");
    return 1;
  }
  std::vector<std::uint8_t> check;
  ImageFileKind check_kind = ImageFileKind::kInvalid;
  // The new container is opened again with the same key and must give back the exact input bytes
  // before anything is written, so a container that does not round-trip never replaces the output.
  if (!OpenContainer(container, key, check, check_kind, false) || check != file) {
    std::fprintf(stderr, "halvorn-image-tool: the container does not unpack to the file\n");
    return 1;
  }
  if (!WriteFile(options.paths[1], container)) return 1;
  std::printf("%s: %s, %zu bytes -> container of %zu bytes\n", options.paths[1].c_str(),
              KindName(kind), file.size(), container.size());
  return 0;
}

int Unpack(const Options& options, const TeaKey& key) {
  std::vector<std::uint8_t> container;
  if (!DistinctFiles(options.paths[0], options.paths[1]) || !ReadFile(options.paths[0], container))
    return 1;
  std::vector<std::uint8_t> file;
  ImageFileKind kind = ImageFileKind::kInvalid;
  // Verbose, so unpacking also prints the container report.
  if (!OpenContainer(container, key, file, kind, true)) return 1;
  if (kind == ImageFileKind::kInvalid && !options.force) {
    std::fprintf(stderr, "halvorn-image-tool: not written (--force writes it anyway)\n");
    return 1;
  }
  if (!WriteFile(options.paths[1], file)) return 1;
  // Under --force an unclassifiable file is still written, but the exit status stays 1.
  return kind == ImageFileKind::kInvalid ? 1 : 0;
}

int Inspect(const Options& options, const TeaKey& key) {
  std::vector<std::uint8_t> container;
  if (!ReadFile(options.paths[0], container)) return 1;
  // --id takes precedence over the file name; zero from both leaves the id unknown.
  const int id = options.id != 0 ? options.id : IdFromFileName(options.paths[0]);
  if (id == 0) {
    std::printf("catalogue id:          unknown (give --id)\n");
  } else if (const FirmwareCatalogueRow* row = FindCatalogueRow(id); row == nullptr) {
    std::printf("catalogue id:          %d, no catalogue row\n", id);
  } else {
    std::printf("catalogue id:          %d\n", id);
    std::printf("image identity:        vendor 0x%04X, product 0x%04X, version 0x%04X\n",
                row->image_vid, row->image_pid, row->image_version);
    std::printf("procedure:             %s\n", FamilyName(row->family));
  }
  std::vector<std::uint8_t> file;
  ImageFileKind kind = ImageFileKind::kInvalid;
  const bool opened = OpenContainer(container, key, file, kind, true);
  // With an id, the container also goes through UnpackFirmwareImage from a one-entry resource
  // table, and the exit status follows that status alone, whatever OpenContainer returned above.
  if (id != 0) {
    ResourceTable resources;
    resources.Add(std::string(kFirmwareResourceType), id, container);
    auto buffer = FirmwareFileBuffer::Create();
    if (buffer == nullptr) {
      std::fprintf(stderr, "halvorn-image-tool: no memory for the image buffer\n");
      return 1;
    }
    // Capacity starts at the full buffer size and is passed by pointer, paired with the buffer it
    // describes.
    std::int32_t capacity = kFirmwareFileBufferSize;
    const UpgradeStatus status = UnpackFirmwareImage(resources, key, id, buffer->bytes.data(),
                                                     &capacity, nullptr, nullptr, nullptr);
    std::printf("unpack status:         0x%08X%s\n", status, status == UPG_OK ? " (OK)" : "");
    return status == UPG_OK ? 0 : 1;
  }
  // Without an id, success needs both layers removed and a zip or HEX file inside.
  return opened && kind != ImageFileKind::kInvalid ? 0 : 1;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // --key or --id as the last argument has no value, so it falls through to the dash branch
    // below and gives usage, as any unknown dash option does.
    if (arg == "--key" && i + 1 < argc) {
      options.key_text = argv[++i];
    } else if (arg == "--id" && i + 1 < argc) {
      options.id = std::atoi(argv[++i]);
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg.starts_with("--")) {
      return Usage();
    } else {
      options.paths.emplace_back(arg);
    }
  }
  // The key length is checked before dispatch, so a key text of the wrong length gives status 2
  // even with a valid command and paths.
  if (options.key_text.size() != kImageKeyTextLength) {
    std::fprintf(stderr, "halvorn-image-tool: the key text must have %zu characters\n",
                 kImageKeyTextLength);
    return 2;
  }
  const TeaKey key = ImageKeyFromText(options.key_text);
  // An unknown command or a wrong number of paths falls through to usage.
  if (options.command == "pack" && options.paths.size() == 2) return Pack(options, key);
  if (options.command == "unpack" && options.paths.size() == 2) return Unpack(options, key);
  if (options.command == "inspect" && options.paths.size() == 1) return Inspect(options, key);
  return Usage();
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Whatever a file or the system throws ends in a message, never in an abort.
    std::fprintf(stderr, "halvorn-image-tool: %s\n", e.what());
    return 1;
  }
}
