/*
 * Fixes the memory layout that host and plug-in share: constants, interface ids, plain records and
 * abstract classes. A host gets an IPluginFactory from the module's entry point, creates an
 * IComponent through it and reaches further interfaces by passing an id to queryInterface. For
 * each audio block, ProcessData ties together the buffers, parameter queues, events and time
 * information given to IAudioProcessor::process. The order of fields and virtual methods is the
 * contract itself: moving, adding or removing one makes the two sides disagree without any compile
 * error.
 */
#pragma once
// Our own declarations of the VST 3 binary interface, as far as the host uses it.
//
// The interfaces are COM-style: abstract classes whose virtual tables have the order given here, every
// one starting with FUnknown (queryInterface, addRef, release). On Linux the published interfaces use
// the compiler's ordinary virtual-table layout and calling convention, so plain C++ abstract classes give
// the same binary layout. C++ references of the published signatures are passed as pointers here (the
// same machine representation), so that a plug-in's null is seen and answered instead of faulting.
//
// Module entry points: the Windows names InitDll / GetPluginFactory / ExitDll are looked up first; on
// Linux a module's entry and exit are ModuleEntry(void* library_handle) and ModuleExit(), which the host
// takes as InitDll and ExitDll when the Windows names are not exported.
//
// Result codes and interface ids follow the non-Windows conventions of the standard: kResultOk 0,
// kResultFalse 1, kInvalidArgument 2, and the ids' four 32-bit words stored big-endian.

#include <cstdint>

namespace halvorin::vst3_host::abi {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = std::int32_t;
using TBool = std::uint8_t;
using TChar = char16_t;
using char8 = char;
using TUID = char[16];
using FIDString = const char*;
using String128 = TChar[128];
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using Sample32 = float;
using Sample64 = double;
using TSamples = std::int64_t;
using TQuarterNotes = double;
using MediaType = std::int32_t;
using BusDirection = std::int32_t;

inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
// Success is zero, so compare with a constant: used as a plain condition, a tresult reads the
// wrong way round, with kResultFalse as true.
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;

// Media types and directions are both plain int32 and share the values 0 and 1, so the compiler
// does not notice when the first two arguments of getBusInfo or activateBus are swapped.
inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;

inline constexpr int32 kRealtime = 0;
inline constexpr int32 kPrefetch = 1;
inline constexpr int32 kOffline = 2;
// The sample size decides which member of the union in AudioBusBuffers is in use.
inline constexpr int32 kSample32 = 0;
inline constexpr int32 kSample64 = 1;

// Each speaker is one bit, so the number of set bits is the channel count: kStereo is 3, with two
// channels. Mono has a bit of its own and is not the left speaker alone.
inline constexpr SpeakerArrangement kSpeakerL = 1ull << 0;
inline constexpr SpeakerArrangement kSpeakerR = 1ull << 1;
inline constexpr SpeakerArrangement kSpeakerM = 1ull << 19;
inline constexpr SpeakerArrangement kStereo = kSpeakerL | kSpeakerR;
inline constexpr SpeakerArrangement kMono = kSpeakerM;

// From position 10 in a 100-byte stream, a pos of -5 leads to 5 with kIBSeekCur and to 95 with
// kIBSeekEnd.
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

// IComponentHandler::restartComponent flags.
inline constexpr int32 kReloadComponent = 1 << 0;
// Several changes can arrive in one call, for example 2 | 8 = 10 for buses and latency, so test
// single bits and do not compare the whole value.
inline constexpr int32 kIoChanged = 1 << 1;
inline constexpr int32 kParamValuesChanged = 1 << 2;
inline constexpr int32 kLatencyChanged = 1 << 3;

// ParameterInfo flags.
inline constexpr int32 kCanAutomate = 1 << 0;
inline constexpr int32 kIsReadOnly = 1 << 1;
inline constexpr int32 kIsWrapAround = 1 << 2;
inline constexpr int32 kIsList = 1 << 3;
inline constexpr int32 kIsHidden = 1 << 4;
inline constexpr int32 kIsProgramChange = 1 << 15;
inline constexpr int32 kIsBypass = 1 << 16;

// ProcessContext state flags.
inline constexpr uint32 kPlaying = 1 << 1;
// A Valid bit vouches for its field in ProcessContext. A field whose bit is clear should not be
// relied on, whatever number it holds.
inline constexpr uint32 kProjectTimeMusicValid = 1 << 9;
inline constexpr uint32 kTempoValid = 1 << 10;
inline constexpr uint32 kBarPositionValid = 1 << 11;
inline constexpr uint32 kTimeSigValid = 1 << 13;

// Event types and flags.
inline constexpr uint16 kNoteOnEvent = 0;
// The type selects the union member of Event: noteOn for 0, noteOff for 1.
inline constexpr uint16 kNoteOffEvent = 1;
inline constexpr uint16 kIsLive = 1 << 0;

// Compare these with PClassInfo::category by content; they are pointers, so == would compare
// addresses. Both fit the 32 characters of that field.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

// ---- interface ids -----------------------------------------------------------------------------------

struct Iid {
  // The array sits in a struct because a function cannot return a bare array, and make_iid has to
  // return one. Pass bytes where a TUID is expected.
  char bytes[16];
};

// Shifting takes the bytes out from the top, so the result does not depend on the machine's byte
// order: 0x22888DDB becomes 22 88 8D DB.
constexpr Iid make_iid(uint32 a, uint32 b, uint32 c, uint32 d) {
  Iid id{};
  const uint32 w[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) id.bytes[i * 4 + k] = static_cast<char>((w[i] >> (24 - 8 * k)) & 0xFF);
  return id;
}

// Each id must match the published one in every byte. A wrong digit still compiles and shows only
// at run time, when the other side does not recognise the interface.
inline constexpr Iid FUnknown_iid = make_iid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Iid IPluginBase_iid = make_iid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Iid IPluginFactory_iid = make_iid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Iid IPluginFactory2_iid = make_iid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Iid IComponent_iid = make_iid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Iid IAudioProcessor_iid = make_iid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Iid IEditController_iid = make_iid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Iid IConnectionPoint_iid = make_iid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Iid IPlugView_iid = make_iid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Iid IHostApplication_iid = make_iid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Iid IComponentHandler_iid = make_iid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Iid IBStream_iid = make_iid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Iid IEventList_iid = make_iid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr Iid IParameterChanges_iid = make_iid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Iid IParamValueQueue_iid = make_iid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

// True when the 16 bytes at `a` name the interface `b`.
bool iid_equal(const char* a, const Iid& b) noexcept;

// ---- records -----------------------------------------------------------------------------------------

struct PFactoryInfo {
  // The text fields are fixed arrays filled in by the plug-in. Bound each read by the array size,
  // since the layout itself does not guarantee a closing zero.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};

struct PClassInfo {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};

// The first four fields have the same offsets as in PClassInfo, and classFlags starts at byte 116,
// where the shorter record ends.
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};

struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  // Room for 128 UTF-16 units, which is 256 bytes; sizes for String128 have to be counted in
  // units, not bytes.
  String128 name;
  int32 busType;
  uint32 flags;
};

struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};

// Where double is aligned to 8 bytes, 4 bytes of padding put sampleRate at offset 16. Packing the
// records would move it and break the match with the plug-in.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  double sampleRate;
};

// The union points to an array of numChannels pointers, one per channel, and not to interleaved
// samples. In silenceFlags bit n stands for channel n, so 3 marks the first two as silent.
struct AudioBusBuffers {
  int32 numChannels;
  uint64 silenceFlags;
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};

struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};

struct FrameRate {
  uint32 framesPerSecond;
  uint32 flags;
};

// Positions come both in samples and in quarter notes. At 48000 Hz and a steady tempo of 120 a
// quarter note lasts 24000 samples, so sample 48000 corresponds to 2.0.
struct ProcessContext {
  uint32 state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64 systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};

struct NoteOnEvent {
  int16 channel;
  int16 pitch;
  float tuning;
  float velocity;
  int32 length;
  int32 noteId;
};

// The field order differs from NoteOnEvent: velocity is at offset 4, where a note-on has its
// tuning. Reading the wrong union member thus mixes up the two.
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};

// The sampleOffset counts from the start of the current block. With 8-byte pointers, flags and
// type end at byte 20, the union starts at 24 and its three pointers fill the record to 48.
struct Event {
  int32 busIndex;
  int32 sampleOffset;
  TQuarterNotes ppqPosition;
  uint16 flags;
  uint16 type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    // The other event kinds of the standard (data, note expression, chord, scale, MIDI CC out) are
    // never made by this host; the padding keeps their room so the record stays 48 bytes.
    struct {
      const void* p0;
      const void* p1;
      const void* p2;
    } other;
  };
};
static_assert(sizeof(Event) == 48, "the standard's Event record is 48 bytes");

// A stepCount of 0 means a continuous parameter; n means n + 1 values, so 4 gives 0, 0.25, 0.5,
// 0.75 and 1 in normalized form.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  int32 unitId;
  int32 flags;
};

// These are edges, not a size: the width is right - left and the height is bottom - top.
struct ViewRect {
  int32 left, top, right, bottom;
};

// ---- interfaces --------------------------------------------------------------------------------------

class FUnknown {
 public:
  // The three methods take the first three table slots of every interface. There is no virtual
  // destructor, because it would add slots and shift those of the derived classes. Objects are
  // therefore given up with release and not with delete. A successful queryInterface hands over a
  // reference that the caller must release.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;
};

// Carries saved state: getState writes to the stream and setState reads from its current position,
// so seek back to the start between the two. A read may deliver less than asked; numBytesRead
// tells how much arrived.
class IBStream : public FUnknown {
 public:
  virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
  virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
  virtual tresult tell(int64* pos) = 0;
};

// Call initialize before using the object further, and terminate before the last reference is
// released.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32 countClasses() = 0;
  virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
  // Both ids are 16 raw bytes despite the string type. They may contain zeros, as the first byte
  // of IPluginFactory2_iid does, so string functions must not be used on them.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// The new method takes the slot after those of IPluginFactory. A factory may lack it, so get this
// interface through queryInterface; a cast could call past the end of the table.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
};

class IComponent : public IPluginBase {
 public:
  // Fills in the 16 bytes of the class id with which the factory creates a separate controller. As
  // a parameter, TUID is only a pointer, so the compiler does not check the buffer's size.
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(int32 mode) = 0;
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo* bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo* inInfo, RoutingInfo* outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Holds the changes of one parameter within one block. Values are normalized, and points are
// joined by straight lines: 0.0 at offset 0 and 1.0 at offset 100 mean 0.5 at offset 50.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  virtual tresult getPoint(int32 index, int32* sampleOffset, ParamValue* value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32* index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  // Counts the queues, meaning parameters that change in this block; the method of the same name
  // in IEditController counts all parameters of the plug-in.
  virtual int32 getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(int32 index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID* id, int32* index) = 0;
};

class IEventList : public FUnknown {
 public:
  virtual int32 getEventCount() = 0;
  virtual tresult getEvent(int32 index, Event* e) = 0;
  virtual tresult addEvent(Event* e) = 0;
};

// The counts numInputs and numOutputs are buses, not channels, and give the lengths of the two
// arrays. With 32-bit samples, inputs[1].channelBuffers32[0] is the first channel of the second
// input bus. The block length may vary from call to call but not exceed the maxSamplesPerBlock
// given at setup.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// The order of calls matters: setupProcessing while the component is inactive, then
// IComponent::setActive, setProcessing and process for each block. Stopping goes the other way,
// setProcessing before setActive.
class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                     int32 numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement* arr) = 0;
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
  // Ask again after the plug-in reports kLatencyChanged, or delay compensation keeps using the old
  // value.
  virtual uint32 getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData* data) = 0;
  virtual uint32 getTailSamples() = 0;
};

// Implemented by the host and called by the controller, which gets it through setComponentHandler.
// One user gesture is a beginEdit, some performEdit calls and an endEdit with the same id.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32 flags) = 0;
};

// Known by name only, which is enough to pass pointers to it through setFrame but not to call its
// methods.
class IPlugFrame;

// Ask isPlatformTypeSupported before calling attached with the same type, and call removed before
// the parent window is destroyed. The yes-or-no methods answer with a tresult, where yes is 0.
class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16_t key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult onKeyUp(char16_t key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IEditController : public IPluginBase {
 public:
  // Takes the state saved by the component, so that the controller shows the same values; setState
  // takes the controller's own state. The two streams are not interchangeable.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32 getParameterCount() = 0;
  virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo* info) = 0;
  // The buffer must have room for 128 units; the array size in the signature is not enforced.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue* valueNormalized) = 0;
  // Normalized values run from 0 to 1 and plain ones are in the parameter's own unit. With a
  // linear range of 0 to 200, normalized 0.25 is plain 50.
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The result can be null when the plug-in offers no such view; otherwise the caller holds a
  // reference to release.
  virtual IPlugView* createView(FIDString name) = 0;
};

class IMessage;

// Links component and controller, and needs a connect call on each side with the other as
// argument. Disconnect both before either is terminated.
class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

// Implemented by the host and handed to the plug-in as the context of IPluginBase::initialize. The
// name buffer again has 128 units, including the closing zero.
class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

// Module entry points.
using InitDllProc = bool (*)();
using ModuleEntryProc = bool (*)(void* library_handle);
using ExitDllProc = bool (*)();
using GetPluginFactoryProc = IPluginFactory* (*)();

}  // namespace halvorin::vst3_host::abi
