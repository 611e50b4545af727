// The APO object through its COM interfaces: class objects, initialization, format negotiation,
// lock states, the effect list and the offload probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "host_fixture.h"

namespace {

using zet::test::host;

// An outer object for aggregation: counts the references the inner object passes to it.
struct outer_unknown final : IUnknown {
    // Starts at 1, the test's own reference, so a count of 2 later means that the inner object has
    // taken one more.
    ULONG refs = 1;
    // Refuses every interface but clears the pointer first, as COM requires of a failed query.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Returns the new count and deletes nothing, because the tests put this object on the stack.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

// Walks the module's reference count through its holders one at a time: factory, object, server
// lock. Each stage has to end with its holder gone, since DllCanUnloadNow answers for the whole
// module and a reference left over from one stage would spoil the answer of the next.
TEST(class_objects, one_class_one_factory_and_the_unload_answer) {
    // A non-null start value, so that the null check below proves that the failing call cleared
    // the pointer instead of leaving it alone.
    void* none = reinterpret_cast<void*>(1);
    // Passes an interface identifier where the class identifier belongs, which gives a well-formed
    // GUID that names no class here.
    EXPECT_EQ(DllGetClassObject(IID_ITovanQEL2APO, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    CComPtr<IClassFactory> first;
    CComPtr<IClassFactory> second;
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&first)),
              S_OK);
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&second)),
              S_OK);
    // Both requests must return the same factory object, not two equal ones.
    EXPECT_EQ(first.p, second.p);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory is held
    // CComPtr::Release also nulls the pointer, so the destructor does not release a second time.
    // The factory stays alive through `first`.
    second.Release();

    EXPECT_EQ(first->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    CComPtr<IUnknown> object;
    ASSERT_EQ(first->CreateInstance(nullptr, IID_IAudioProcessingObject, reinterpret_cast<void**>(&object)),
              S_OK);
    // The factory goes before the check, so that the object alone is what keeps the module loaded.
    first.Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // an object is alive
    object.Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // `first` may be passed by address again because the Release above left it null. Filling a
    // CComPtr that still holds a pointer would lose a reference.
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&first)),
              S_OK);
    // The lock has to outlive the factory pointer: after the release below, no interface is held
    // and the module must still refuse to unload.
    first->LockServer(TRUE);
    first.Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The lock is undone through a newly requested factory, which shows that it counts for the
    // module and not for the pointer that took it.
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&first)),
              S_OK);
    first->LockServer(FALSE);
    first.Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Checks the COM identity rules on a plain object first, then on an aggregated one, where the
// reference counting moves to the outer object.
TEST(class_objects, interface_map_and_aggregation) {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    const IID* interfaces[] = {&IID_ITovanQEL2APO,
                               &IID_IAudioSystemEffects,
                               &IID_IAudioSystemEffects2,
                               &IID_IMMNotificationClient,
                               &IID_IAudioProcessingObjectRT,
                               &IID_IAudioProcessingObject,
                               &IID_IAudioProcessingObjectConfiguration};
    // Asks for each interface, then asks that interface for IUnknown again. COM compares objects
    // by that last pointer, so it has to be the same one whichever interface the question starts
    // from.
    for (const IID* iid : interfaces) {
        CComPtr<IUnknown> answer;
        EXPECT_EQ(object->QueryInterface(*iid, reinterpret_cast<void**>(&answer)), S_OK);
        CComPtr<IUnknown> identity;
        answer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
        EXPECT_EQ(identity.p, object.p);  // one identity for every interface
    }
    CComPtr<IUnknown> own;
    object->QueryInterface(IID_ITovanQEL2APO, reinterpret_cast<void**>(&own));
    EXPECT_EQ(own.p, object.p);  // the first entry answers IUnknown
    void* none = nullptr;
    // The object is not its own factory, so a valid but foreign interface identifier is refused.
    EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    CComPtr<IAudioProcessingObject> apo;
    object->QueryInterface(IID_IAudioProcessingObject, reinterpret_cast<void**>(&apo));
    APO_REG_PROPERTIES* reg = nullptr;
    // The callee allocates the record with the COM task allocator and the caller owns it, hence
    // the CoTaskMemFree after the last check that reads it.
    ASSERT_EQ(apo->GetRegistrationProperties(&reg), S_OK);
    EXPECT_TRUE(IsEqualGUID(reg->clsid, CLSID_TovanQEL2APO));
    EXPECT_EQ(static_cast<int>(reg->Flags), 12);
    EXPECT_EQ(engine::Narrow(reg->szFriendlyName), "CTovanQEL2APO");
    EXPECT_EQ(reg->u32MaxInstances, 0xFFFFFFFFu);
    EXPECT_EQ(reg->u32NumAPOInterfaces, 1u);
    EXPECT_TRUE(IsEqualGUID(reg->iidAPOInterfaceList[0], IID_ITovanQEL2APO));
    CoTaskMemFree(reg);

    // Aggregated: only IUnknown may be asked for; the inner interfaces count on the outer object.
    outer_unknown outer;
    // Again a non-null value, to show that the refusal clears the pointer.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IAudioProcessingObject, &refused), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);
    // Declared after `outer`, so it is destroyed before it. The inner object holds a pointer to
    // the outer one and must not outlive it.
    CComPtr<IUnknown> inner;
    // The IUnknown returned here is the inner object's own, with its own count. It answers queries
    // itself, while the interfaces obtained from it forward AddRef and Release to `outer`.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // A raw pointer, so that the reference is dropped by hand at a known point and the outer count
    // can be read before and after.
    IAudioProcessingObjectRT* rt = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)), S_OK);
    // One reference of the test's plus one for `rt` makes 2. `inner` itself does not count on the
    // outer object, or this would read 3.
    EXPECT_EQ(outer.refs, 2u);
    // The output has as many frames as the input, so 480 gives 480, and the call also proves that
    // the aggregated interface really works.
    EXPECT_EQ(rt->CalcOutputFrames(480), 480u);
    rt->Release();
    EXPECT_EQ(outer.refs, 1u);
}

#if defined(_WIN32)
// The real-time sections of this program's image: it links the APO as the DLL does, so its path,
// records and virtual tables lie where the DLL's do, and the lock reaches all three.
TEST(realtime_sections, hold_the_real_time_path_and_its_records) {
    RealtimeSection sections[kRealtimeSectionCount] = {};
    // Asserted, not just expected: the lookups below read these records and would compare against
    // empty ones if a section had not been found.
    ASSERT_EQ(FindRealtimeSections(sections, kRealtimeSectionCount), kRealtimeSectionCount);
    // Maps an address to the name of the section that holds it. The range is half open, so the
    // first byte after a section does not belong to it, and an address in no section gives "none",
    // which fails the comparison with a readable name.
    auto section_of = [&](const void* address) -> std::string {
        const auto* at = static_cast<const BYTE*>(address);
        for (const RealtimeSection& s : sections) {
            if (at >= s.address && at < s.address + s.bytes) return s.name;
        }
        return "none";
    };
    // The records must come in the order of the name table, not merely be complete.
    for (UINT32 i = 0; i < kRealtimeSectionCount; ++i)
        EXPECT_STREQ(sections[i].name, kRealtimeSectionNames[i]);

    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // One plain and one aggregated object, because the two ways of creating it can use different
    // virtual tables, and each of them has to lie in the locked sections.
    CComPtr<IAudioProcessingObjectRT> plain;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&plain)),
        S_OK);
    outer_unknown outer;
    // Destroyed before `outer`, which it points to.
    CComPtr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    IAudioProcessingObjectRT* aggregated = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&aggregated)),
              S_OK);

    // The engine's call: through the interface's virtual table to APOProcess, slot 3.
    auto table_of = [](const void* object) { return *static_cast<void* const* const*>(object); };
    // A virtual table starts with the three IUnknown methods at slots 0 to 2, so index 3 is the
    // interface's first own method. Each row reads an address out of the living objects, so the
    // table must be used before they are released.
    const struct {
        const char* what;
        const void* address;
        const char* section;
    } cases[] = {
        {"registration record", &g_RegistrationProperties, ".rtdata"},
        {"interface identifier", &IID_ITovanQEL2APO, ".rtconst"},
        {"interface map", CTovanQEL2APO::_GetEntries(), ".rtconst"},
        {"virtual table", table_of(plain.p), ".rtconst"},
        {"APOProcess", table_of(plain.p)[3], ".rtcode"},
        {"aggregated virtual table", table_of(aggregated), ".rtconst"},
        {"aggregated APOProcess", table_of(aggregated)[3], ".rtcode"},
        {"outer virtual table", table_of(inner.p), ".rtconst"},
    };
    // section_of returns a std::string, so this compares the text of the names and not their
    // addresses.
    for (const auto& c : cases) EXPECT_EQ(section_of(c.address), c.section) << c.what;
    // The raw pointer holds a reference on `outer`, and has to be given back while `inner` and
    // `outer` still exist.
    aggregated->Release();

    // Locking needs no privilege for pages this few.
    EXPECT_EQ(LockRealtimeSections(), kRealtimeSectionCount);
}
#endif

// Adds a stream on the default endpoint. The base constructor has already made that endpoint by
// the time this member is initialized. The stream is created here but not initialized, so each
// test decides when, and with which payload, Initialize runs.
struct object : host {
    engine::Stream stream{endpoint};
    // Done in SetUp and not in the constructor, because a fatal assertion is allowed here and
    // makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(stream.Create(), S_OK); }
    // Builds a media type from a float format and then overwrites the sample fields without
    // checking that they agree. That lets a test ask for combinations such as float in 3-byte
    // containers.
    CComPtr<IAudioMediaType> type(UINT32 rate, UINT32 channels, DWORD mask,
                                  GUID subtype = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, DWORD container = 4,
                                  DWORD bits = 32) {
        UNCOMPRESSEDAUDIOFORMAT format = engine::FloatFormat(rate, channels, mask);
        format.guidFormatType = subtype;
        format.dwBytesPerSampleContainer = container;
        format.dwValidBitsPerSample = bits;
        return engine::MakeMediaType(format);
    }
    // Returns the effect list as a vector. `result` receives the HRESULT when it is given; a
    // failed call returns an empty vector, so a test that must tell failure from an empty list has
    // to pass it.
    std::vector<GUID> effects(HRESULT* result = nullptr, HANDLE event = nullptr) {
        CComPtr<IAudioSystemEffects2> fx;
        stream.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
        // Both outputs start with values that no right answer has, so that a call which returns
        // success without writing them shows up.
        GUID* list = reinterpret_cast<GUID*>(1);
        UINT count = 99;
        const HRESULT hr = fx->GetEffectsList(&list, &count, event);
        if (result != nullptr) *result = hr;
        std::vector<GUID> out;
        if (SUCCEEDED(hr)) {
            if (count == 0) {
                // An empty list must come as a null pointer and not as an allocation of no bytes.
                // The assignment below then copies the empty range from null to null.
                EXPECT_EQ(list, nullptr);
            }
            out.assign(list, list + count);
            // The list belongs to the caller. CoTaskMemFree accepts null, so the empty case needs
            // no branch.
            CoTaskMemFree(list);
        }
        return out;
    }
};

// Runs each request through the input or output question. S_OK has to hand back the request
// itself, S_FALSE a 32-bit float proposal, and a failure no type at all.
TEST_F(object, format_answers) {
    struct format_case {
        const char* what;
        UINT32 rate, channels;
        DWORD mask;
        GUID subtype;
        DWORD container, bits;
        int opposite_channels;  // 0: no opposite
        bool input_side;
        HRESULT result;
        // Compared for S_FALSE rows; the other rows leave these three at 0.
        UINT32 proposed_rate, proposed_channels;
        DWORD proposed_mask;
    };
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID flt = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // The mask rows show how speakers are counted. 0x7 has three speaker bits for two channels and
    // is refused. 0x40003 also has three bits set, but bit 18 is not counted, so two remain and it
    // passes. A mask of 0 passes for any channel count that is itself accepted.
    const format_case cases[] = {
        {"stereo float as it is", 48000, 2, 0x3, flt, 4, 32, 0, true, S_OK, 0, 0, 0},
        {"mask naming three speakers for two channels", 48000, 2, 0x7, flt, 4, 32, 0, true,
         APOERR_FORMAT_NOT_SUPPORTED, 0, 0, 0},
        {"unspecified mask", 48000, 6, 0, flt, 4, 32, 0, true, S_OK, 0, 0, 0},
        {"bit 18 is not a speaker", 48000, 2, 0x40003, flt, 4, 32, 0, true, S_OK, 0, 0, 0},
        {"16-bit PCM", 48000, 2, 0x3, pcm, 2, 16, 0, true, S_FALSE, 48000, 2, 0x3},
        {"88200 Hz", 88200, 2, 0x3, flt, 4, 32, 0, false, S_FALSE, 48000, 2, 0x3},
        {"zero channels", 48000, 0, 0, flt, 4, 32, 0, true, APOERR_FORMAT_NOT_SUPPORTED, 0, 0, 0},
        {"nine channels", 48000, 9, 0, flt, 4, 32, 0, true, APOERR_FORMAT_NOT_SUPPORTED, 0, 0, 0},
        {"64-bit float", 48000, 2, 0x3, flt, 8, 64, 0, false, S_FALSE, 48000, 2, 0x3},
        {"float with 24 valid bits", 44100, 2, 0x3, flt, 4, 24, 0, true, S_OK, 0, 0, 0},
        {"float with 0 valid bits", 48000, 2, 0x3, flt, 4, 0, 0, false, S_OK, 0, 0, 0},
        {"float in 3-byte containers", 48000, 2, 0x3, flt, 3, 24, 0, true, S_FALSE, 48000, 2, 0x3},
        {"input adopts the opposite's six channels", 48000, 2, 0x3, flt, 4, 32, 6, true, S_FALSE, 48000, 6,
         0x3F},
        {"output keeps its own channels", 48000, 2, 0x3, flt, 4, 32, 6, false, S_OK, 0, 0, 0},
        {"no adoption of nine channels", 48000, 2, 0x3, flt, 4, 32, 9, true, APOERR_FORMAT_NOT_SUPPORTED, 0,
         0, 0},
    };
    for (const format_case& c : cases) {
        CComPtr<IAudioMediaType> request = type(c.rate, c.channels, c.mask, c.subtype, c.container, c.bits);
        CComPtr<IAudioMediaType> opposite;
        if (c.opposite_channels != 0) {
            // The opposite side is given no channel mask, so the 0x3F expected in the six-channel
            // row cannot be copied from it and has to follow from the channel count.
            opposite = type(c.rate, static_cast<UINT32>(c.opposite_channels), 0);
        }
        CComPtr<IAudioMediaType> answer;
        const HRESULT hr = c.input_side
                               ? stream.object()->IsInputFormatSupported(opposite, request, &answer)
                               : stream.object()->IsOutputFormatSupported(opposite, request, &answer);
        EXPECT_EQ(hr, c.result) << c.what;
        if (hr == S_OK) {
            // Compares pointers: an accepted request is returned as the same object, not as an
            // equal copy.
            EXPECT_EQ(answer.p, request.p) << c.what;
        }
        if (hr == S_FALSE) {
            UNCOMPRESSEDAUDIOFORMAT proposal{};
            ASSERT_EQ(answer->GetUncompressedAudioFormat(&proposal), S_OK);
            EXPECT_TRUE(IsEqualGUID(proposal.guidFormatType, flt)) << c.what;
            EXPECT_EQ(proposal.dwBytesPerSampleContainer, 4u) << c.what;
            EXPECT_EQ(proposal.dwValidBitsPerSample, 32u) << c.what;
            // Exact comparison is sound because whole rates such as 48000 are represented exactly
            // in a float.
            EXPECT_EQ(proposal.fFramesPerSecond, static_cast<float>(c.proposed_rate)) << c.what;
            EXPECT_EQ(proposal.dwSamplesPerFrame, c.proposed_channels) << c.what;
            EXPECT_EQ(proposal.dwChannelMask, c.proposed_mask) << c.what;
        }
        if (FAILED(hr)) {
            EXPECT_EQ(answer.p, nullptr) << c.what;
        }
    }
    CComPtr<IAudioMediaType> request = type(48000, 2, 3);
    // The two null cases have different answers: a missing output pointer is a caller's error,
    // while a missing request counts as an unsupported format.
    EXPECT_EQ(stream.object()->IsInputFormatSupported(nullptr, request, nullptr), E_POINTER);
    CComPtr<IAudioMediaType> answer;
    EXPECT_EQ(stream.object()->IsInputFormatSupported(nullptr, nullptr, &answer),
              APOERR_FORMAT_NOT_SUPPORTED);
}

// A media type that answers as `truth` to its first `honest` readings and as `lie` to every later
// one, as no honest type would.
class fickle_type final : public IAudioMediaType {
  public:
    // The inner real type is built from `truth`, so the wave format, the equality test and the
    // compression answer stay honest. GetUncompressedAudioFormat is the one method that can lie.
    fickle_type(const UNCOMPRESSEDAUDIOFORMAT& truth, const UNCOMPRESSEDAUDIOFORMAT& lie, int honest)
        : m_truth(truth), m_lie(lie), m_honest(honest), m_real(engine::MakeMediaType(truth)) {}
    // Counts the readings of the uncompressed format, honest and false alike. The test uses it to
    // find out how many places there are to lie at.
    int readings() const { return m_readings; }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IAudioMediaType)) return E_NOINTERFACE;
        *ppv = static_cast<IAudioMediaType*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // The count is copied to a local first, because the member no longer exists once the object
    // has deleted itself.
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHODIMP IsCompressedFormat(BOOL* compressed) override {
        return m_real->IsCompressedFormat(compressed);
    }
    STDMETHODIMP IsEqual(IAudioMediaType* other, DWORD* flags) override {
        return m_real->IsEqual(other, flags);
    }
    STDMETHODIMP_(const WAVEFORMATEX*) GetAudioFormat() override { return m_real->GetAudioFormat(); }
    STDMETHODIMP GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
        // The counter is compared before it is incremented. With m_honest at 2, the readings
        // numbered 0 and 1 get the truth and the third gets the lie; with 0, the first reading is
        // already false. A call with a null pointer is not counted.
        if (format == nullptr) return E_POINTER;
        *format = m_readings++ < m_honest ? m_truth : m_lie;
        return S_OK;
    }

  private:
    // Private, so that an instance can end only through Release and cannot be put on the stack.
    ~fickle_type() = default;
    // A new object already carries its creator's reference, so the creator must attach the pointer
    // and not assign it.
    ULONG m_refs = 1;
    UNCOMPRESSEDAUDIOFORMAT m_truth, m_lie;
    int m_honest;
    int m_readings = 0;
    CComPtr<IAudioMediaType> m_real;
};

// The counts that a lock caches are checked as they are read then: lies told to the format answers
// are refused there, and lies told to the caching are refused by it.
TEST_F(object, a_format_that_changes_its_answer_is_never_adopted) {
    constexpr UINT32 frames = 480;
    constexpr UINT32 widest = 8;  // the buffers hold any count that the object may take
    enum sides { both, input_only, output_only };
    struct lie_case {
        const char* what;
        UINT32 channels;
        DWORD mask;
        sides lying;
    };
    // The lies differ from the truth in channels and mask while the rate stays at 48000. Six
    // channels is a count the object could accept honestly, 120 and 0 are not, and the mask row
    // keeps the right count with a mask that contradicts it.
    const lie_case cases[] = {
        {"120 channels on both sides", 120, 0, both},
        {"no channels on both sides", 0, 0, both},
        {"six channels on both sides", 6, 0x3F, both},
        {"a mask of three for two", 2, 0x7, both},
        {"120 channels at the input", 120, 0, input_only},
        {"six channels at the output", 6, 0x3F, output_only},
    };
    struct outcome {
        HRESULT hr;
        UINT32 adopted;  // GetInputChannelCount after the lock
        HNSTIME latency;
        UINT32 written;  // samples that one period wrote to the output
        int readings;    // of the fickle type
    };
    const UNCOMPRESSEDAUDIOFORMAT truth = engine::FloatFormat(48000, 2, 0x3);
    // Does one complete lock with the lie starting after `honest` readings and reports what the
    // object took over. Each call makes a new stream, so nothing cached by an earlier attempt can
    // hide a result.
    auto lock_with = [&](const lie_case& c, int honest) {
        engine::Stream fresh(endpoint);
        // The checks in this lambda are EXPECT and not ASSERT, because a fatal assertion returns
        // without a value and the lambda has to return an outcome.
        EXPECT_EQ(fresh.Create(), S_OK);
        EXPECT_EQ(fresh.Initialize(), S_OK);
        CComPtr<fickle_type> fickle;
        // Attach takes over the reference that the constructor set. An assignment would add a
        // second one, and the object would never be deleted.
        fickle.Attach(new fickle_type(truth, engine::FloatFormat(48000, c.channels, c.mask), honest));
        CComPtr<IAudioMediaType> plain = engine::MakeMediaType(truth);
        // Room for 480 frames of 8 channels, 3840 samples, although the honest format needs 960. A
        // lock that adopts a wider lie can then still be run inside the buffers.
        std::vector<float> input(frames * widest, 0.25f);
        // Filled with 7.0 as a marker, so that after the period the untouched samples can be told
        // from the written ones.
        std::vector<float> output(frames * widest, 7.0f);
        // In the rows that lie on both sides, one fickle object stands in both descriptors. Its
        // readings are then numbered across input and output in the order in which the lock makes
        // them.
        APO_CONNECTION_DESCRIPTOR in_desc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                          reinterpret_cast<UINT_PTR>(input.data()), frames,
                                          c.lying == output_only ? plain.p : fickle.p, 0x4E565241};
        APO_CONNECTION_DESCRIPTOR out_desc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                           reinterpret_cast<UINT_PTR>(output.data()), frames,
                                           c.lying == input_only ? plain.p : fickle.p, 0x4E565241};
        APO_CONNECTION_DESCRIPTOR* ins[] = {&in_desc};
        APO_CONNECTION_DESCRIPTOR* outs[] = {&out_desc};
        // The outcome starts with a channel count of 99 and a latency of -1, which no check below
        // accepts, so a getter that fails to write its answer cannot pass unnoticed.
        outcome result{fresh.configuration()->LockForProcess(1, ins, 1, outs), 99, -1, 0, 0};
        // Read right after the lock, before any later call could add to the count.
        result.readings = fickle->readings();
        fresh.object()->GetInputChannelCount(&result.adopted);
        fresh.object()->GetLatency(&result.latency);
        // A period only where the buffers hold it, so that a fault shows as a failure, not a crash.
        if (SUCCEEDED(result.hr) && result.adopted >= 1 && result.adopted <= widest) {
            // The input is declared valid with 480 frames, while the output starts invalid with
            // none, since filling it in is the object's task.
            APO_CONNECTION_PROPERTY in_prop{reinterpret_cast<UINT_PTR>(input.data()), frames, BUFFER_VALID,
                                            0x4E565241};
            APO_CONNECTION_PROPERTY out_prop{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_INVALID,
                                             0x4E565241};
            APO_CONNECTION_PROPERTY* in_props[] = {&in_prop};
            APO_CONNECTION_PROPERTY* out_props[] = {&out_prop};
            fresh.realtime()->APOProcess(1, in_props, 1, out_props);
            // The index of the first marker left is the number of samples written without a gap
            // from the start: 960 for two channels, 2880 for six. This relies on no processed
            // sample being exactly 7.0, with 0.25 going in.
            result.written =
                static_cast<UINT32>(std::find(output.begin(), output.end(), 7.0f) - output.begin());
        }
        return result;
    };

    for (const lie_case& c : cases) {
        // A lock that is never lied to counts the readings; each of them is then the first lie.
        const outcome honest_lock = lock_with(c, std::numeric_limits<int>::max());
        // Without a working honest lock the number of readings means nothing, so the test stops
        // here instead of trying the lies.
        ASSERT_EQ(honest_lock.hr, S_OK) << c.what;
        ASSERT_EQ(honest_lock.adopted, 2u) << c.what;
        int refused = 0;
        // Puts the first lie at each reading in turn. If an honest lock makes three readings, the
        // runs use 0, 1 and 2 honest answers, so no place where the format is read goes untested,
        // however many there are.
        for (int honest = 0; honest < honest_lock.readings; ++honest) {
            const outcome o = lock_with(c, honest);
            if (FAILED(o.hr)) {
                // A refusal must leave the object as if no lock had been tried, so these cases
                // skip the checks on an accepted lock.
                ++refused;
                EXPECT_EQ(o.adopted, 0u) << c.what << ", honest " << honest;  // nothing cached
                EXPECT_EQ(o.latency, 0) << c.what << ", honest " << honest;   // nothing opened
                continue;
            }
            EXPECT_EQ(o.hr, S_OK) << c.what << ", honest " << honest;
            // An accepted lock need not have kept the true count. A consistent six is as good as
            // two; what matters is that the adopted count is in range and that the processing uses
            // the same one.
            EXPECT_GE(o.adopted, 1u) << c.what << ", honest " << honest;
            EXPECT_LE(o.adopted, widest) << c.what << ", honest " << honest;
            EXPECT_GT(o.latency, 0) << c.what << ", honest " << honest;
            // Catches a count that was checked in one reading and used from another: with six
            // channels adopted, 480 frames must give 2880 samples, and no more.
            EXPECT_EQ(o.written, frames * o.adopted) << c.what << ", honest " << honest;  // as many out as in
        }
        // At least one lie must have been refused, otherwise the loop could pass without a single
        // lie having had any effect.
        EXPECT_GT(refused, 0) << c.what;
    }
}

// Tests the helpers that work on a bare format record, without a media type or an object around
// it.
TEST_F(object, format_record_rules) {
    struct mask_case {
        UINT32 channels;
        DWORD mask;
        HRESULT result;
        DWORD after;
    };
    // A mask of 0 is filled in with a default: 0x63F for eight channels and 0x637, one bit fewer,
    // for seven. Nine channels have no default, so the mask stays 0 and the call still succeeds. A
    // refused record keeps its mask as it was, and 0x40003 is accepted without bit 18 being
    // removed.
    const mask_case cases[] = {{2, 0, S_OK, 0x3},
                               {2, 0x80000003u, S_OK, 0x3},
                               {8, 0, S_OK, 0x63F},
                               {7, 0, S_OK, 0x637},
                               {9, 0, S_OK, 0},
                               {2, 0x7, E_INVALIDARG, 0x7},
                               {0, 0x3, E_INVALIDARG, 0x3},
                               {2, 0x40003, S_OK, 0x40003}};
    for (const mask_case& c : cases) {
        // The call edits the record in place, so each row gets a new one.
        UNCOMPRESSEDAUDIOFORMAT format = engine::FloatFormat(48000, c.channels, c.mask);
        EXPECT_EQ(ApoFormatValidateChannelMask(&format), c.result) << c.channels << " " << c.mask;
        EXPECT_EQ(format.dwChannelMask, c.after) << c.channels << " " << c.mask;
    }
    UNCOMPRESSEDAUDIOFORMAT format{};
    EXPECT_EQ(ApoFormatRead(&format, nullptr), E_POINTER);

    // A media type of any rate has a wave format whose whole rate is in range.
    const float rates[] = {44100.5f, -48000.0f, 1e30f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    // The expected whole rates, by index. A fraction is cut off, negative and NaN give 0, and
    // values too large for 32 bits give the largest one. Converting such floats directly to an
    // integer is undefined in C++, so the range has to be handled before the conversion.
    const DWORD whole[] = {44100, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    for (std::size_t i = 0; i < std::size(rates); ++i) {
        UNCOMPRESSEDAUDIOFORMAT odd = engine::FloatFormat(48000, 2, 0x3);
        odd.fFramesPerSecond = rates[i];
        CComPtr<IAudioMediaType> type;
        ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&odd, &type), S_OK);
        EXPECT_EQ(type->GetAudioFormat()->nSamplesPerSec, whole[i]) << rates[i];
    }
}

// Calls the format helpers directly, with hand-made records, and pins down how each treats the
// HRESULT it is given.
TEST_F(object, format_routines_without_a_caller) {
    const UNCOMPRESSEDAUDIOFORMAT stereo = engine::FloatFormat(48000, 2, 0x3);
    UNCOMPRESSEDAUDIOFORMAT pcm = stereo;
    pcm.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM;
    pcm.dwBytesPerSampleContainer = 2;
    pcm.dwValidBitsPerSample = 16;

    UNCOMPRESSEDAUDIOFORMAT forced = pcm;
    // The incoming result is part of the rule: S_OK becomes S_FALSE when the record had to be
    // changed, stays S_OK when it was float already, and a failure is passed through.
    EXPECT_EQ(ApoFormatForceFloat(&forced, S_OK), S_FALSE);
    EXPECT_TRUE(ApoFormatEqual(forced, stereo));
    forced = stereo;
    EXPECT_EQ(ApoFormatForceFloat(&forced, S_OK), S_OK);
    EXPECT_EQ(ApoFormatForceFloat(&pcm, E_FAIL), E_FAIL);

    // Unspecified masks match any; the twins agree.
    UNCOMPRESSEDAUDIOFORMAT unmasked = stereo;
    unmasked.dwChannelMask = 0;
    UNCOMPRESSEDAUDIOFORMAT wrong_mask = stereo;
    // 0x30 also names two speakers, so the channel count agrees and the difference lies in the
    // positions alone.
    wrong_mask.dwChannelMask = 0x30;
    // All three functions have the same signature and go through the same checks, so a change to
    // one that the others do not follow fails here.
    for (auto* equal : {&ApoFormatEqual, &ApoFormatEqual2, &ApoFormatEqualOrSame}) {
        EXPECT_TRUE(equal(stereo, unmasked));
        EXPECT_FALSE(equal(stereo, wrong_mask));
        EXPECT_FALSE(equal(stereo, pcm));
    }

    CComPtr<IAudioMediaType> requested = engine::MakeMediaType(stereo);
    CComPtr<IAudioMediaType> answer;
    // On S_OK the answer is the requested object itself, as the negotiation test expects of the
    // whole APO.
    EXPECT_EQ(ApoFormatAnswer(S_OK, requested, stereo, stereo, &answer), S_OK);
    EXPECT_EQ(answer.p, requested.p);
    // A proposal has to differ from what was asked. An unspecified mask equals any mask, so these
    // two records count as the same format, there is nothing to propose, and the S_FALSE turns
    // into a refusal.
    EXPECT_EQ(ApoFormatAnswer(S_FALSE, requested, stereo, unmasked, &answer), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(ApoFormatAnswer(S_FALSE, requested, pcm, stereo, &answer), S_FALSE);
    EXPECT_NE(answer.p, nullptr);
    EXPECT_EQ(ApoFormatAnswer(E_ACCESSDENIED, requested, stereo, stereo, &answer), E_ACCESSDENIED);

    // Negotiation: a float proposal at the other's rate; frames of different size refused unless
    // both are float with the front pair.
    UNCOMPRESSEDAUDIOFORMAT proposal{};
    UNCOMPRESSEDAUDIOFORMAT at44 = engine::FloatFormat(44100, 2, 0x3);
    // The first format differs from the second in its rate, so the proposal takes the second one's
    // 44100.
    EXPECT_EQ(ApoFormatNegotiate(stereo, at44, &proposal), S_FALSE);
    EXPECT_EQ(proposal.fFramesPerSecond, 44100.0f);
    const UNCOMPRESSEDAUDIOFORMAT six = engine::FloatFormat(48000, 6, 0x3F);
    // The frames differ in size, 8 bytes against 24, but both are float and both masks contain the
    // pair 0x3, so this is accepted. The mono format below has mask 0x4 without that pair and is
    // refused.
    EXPECT_EQ(ApoFormatNegotiate(stereo, six, &proposal), S_OK);
    const UNCOMPRESSEDAUDIOFORMAT mono = engine::FloatFormat(48000, 1, 0x4);
    EXPECT_EQ(ApoFormatNegotiate(stereo, mono, &proposal), APOERR_FORMAT_NOT_SUPPORTED);
    // Six channels of 4 bytes each.
    EXPECT_EQ(ApoFormatFrameBytes(six), 24u);
    // An unspecified mask on two channels counts as having the front pair.
    EXPECT_TRUE(ApoMaskHasFrontPair(unmasked));
    EXPECT_FALSE(ApoMaskHasFrontPair(mono));
}

// Follows one object through refused, discovery-only, repeated and locked initializations, and
// watches the enumerator's client count to see that it holds one registration at most.
TEST_F(object, initialization_payloads) {
    EXPECT_EQ(stream.object()->Initialize(0, nullptr), E_INVALIDARG);
    // Sixty zero bytes, a payload with a real pointer and size but no valid content, as opposed to
    // the missing one above.
    BYTE junk[60] = {};
    EXPECT_EQ(stream.object()->Initialize(sizeof junk, junk), E_INVALIDARG);
    EXPECT_EQ(service.Enumerator()->ClientCount(), 0);  // nothing registered

    engine::StreamInit discovery;
    // Discovery skips the probe, so the driver gets no request, but the object still registers for
    // device notifications.
    discovery.discoveryOnly = true;
    EXPECT_EQ(stream.Initialize(discovery), S_OK);
    EXPECT_EQ(endpoint->DriverControl()->requests.load(), 0);  // no probe
    EXPECT_EQ(service.Enumerator()->ClientCount(), 1);
    // A second initialization leaves one registration.
    EXPECT_EQ(stream.Initialize(), S_OK);
    EXPECT_EQ(service.Enumerator()->ClientCount(), 1);
    engine::StreamInit plain;
    // The shorter form of the payload has to replace the earlier registration in the same way as
    // the extended one.
    plain.extended = false;
    EXPECT_EQ(stream.Initialize(plain), S_OK);
    EXPECT_EQ(service.Enumerator()->ClientCount(), 1);

    UINT32 channels = 0;
    EXPECT_EQ(stream.object()->GetInputChannelCount(&channels), S_OK);
    // The count is already 2 before any lock. A refused lock, as the test with the changing format
    // shows, leaves 0 instead.
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(stream.object()->GetInputChannelCount(nullptr), E_POINTER);
    // Starts at -1, so that the 0 expected below must have been written by the call. Without a
    // lock there is no processing and therefore no delay to report.
    HNSTIME latency = -1;
    EXPECT_EQ(stream.object()->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(stream.object()->GetLatency(nullptr), E_POINTER);
    // A locked object is streaming: a new payload is refused and changes nothing.
    ASSERT_EQ(stream.Negotiate(48000, 2), S_OK);
    ASSERT_EQ(stream.Lock(480), S_OK);
    // Tried with the discovery payload, which would be accepted at any other time, so the refusal
    // is due to the lock alone. The same object takes a payload again once it is unlocked.
    EXPECT_EQ(stream.Initialize(discovery), APOERR_APO_LOCKED);
    EXPECT_EQ(service.Enumerator()->ClientCount(), 1);
    ASSERT_EQ(stream.Unlock(), S_OK);
    EXPECT_EQ(stream.Initialize(), S_OK);
    stream.Close();
    EXPECT_EQ(service.Enumerator()->ClientCount(), 0);  // the destructor unregistered
}

// The store's own error code has to come back unchanged, and a failed initialization must leave no
// notification client behind.
TEST_F(object, failing_endpoint_reads_fail_initialize) {
    endpoint->EndpointStore()->SetReadResult(PKEY_AudioEndpoint_FormFactor, E_ACCESSDENIED);
    EXPECT_EQ(stream.Initialize(), E_ACCESSDENIED);
    EXPECT_EQ(service.Enumerator()->ClientCount(), 0);
}

// The order of the steps matters: each block changes the keys left by the one before, so moving a
// block changes the expected list.
TEST_F(object, effect_list) {
    gate(true);
    // Starts as a failure so that the S_OK below must come from the call.
    HRESULT hr = E_FAIL;
    // No regulator key: speaker protection alone while the gate is on, nothing while it is off.
    auto list = effects(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(list.empty());  // before Initialize there is no effects store
    ASSERT_EQ(stream.Initialize(), S_OK);
    list = effects(&hr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(list[0], AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION));
    // The list is read from the stores at each call: turning the gate off empties it without a new
    // Initialize.
    gate(false);
    EXPECT_TRUE(effects().empty());

    // Every listed key nonzero; the virtualizer's type depends on the endpoint.
    for (DWORD id : {23u, 19u, 8u, 10u, 47u, 20u}) set_int(id, 1);
    // The gate is still off from the step above. With the keys themselves set, the effects are
    // listed all the same, and in a fixed order.
    list = effects();
    const GUID want[] = {AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION,        AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION,
                         AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION, AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
                         AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND,          AUDIO_EFFECT_TYPE_EQUALIZER};
    ASSERT_EQ(list.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(IsEqualGUID(list[i], want[i])) << i;
    // Clearing one key removes one entry and leaves the rest, so five remain.
    set_int(19, 0);
    EXPECT_EQ(effects().size(), 5u);

    endpoint->EndpointStore()->SetUInt(PKEY_EndpointTypeOverride, Headset);
    // The object is initialized again after the override is written, before the list is read for
    // the new endpoint type.
    ASSERT_EQ(stream.Initialize(), S_OK);
    list = effects();
    ASSERT_EQ(list.size(), 5u);
    // The virtualizer stood at index 4 of six. With key 19 cleared it moves up to index 3, and its
    // type is now the headphone one.
    EXPECT_TRUE(IsEqualGUID(list[3], AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES));

    // Another processing mode falls back whatever the keys hold.
    engine::StreamInit raw;
    raw.mode = {0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};
    ASSERT_EQ(stream.Initialize(raw), S_OK);
    // The keys are still set from before, so the empty list follows from the processing mode
    // alone.
    EXPECT_TRUE(effects().empty());

    CComPtr<IAudioSystemEffects2> fx;
    stream.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
    UINT count = 0;
    // Both outputs are required; each is left out once.
    EXPECT_EQ(fx->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
    GUID* ids = nullptr;
    EXPECT_EQ(fx->GetEffectsList(&ids, nullptr, nullptr), E_POINTER);
    // A handle that is no event: the answer is the system's own for duplicating it (the stand-in
    // refuses it, Windows makes a process handle of it).
    const HANDLE process = GetCurrentProcess();
    // Makes the same request that the answer depends on, duplicating the process handle with event
    // access, and uses its outcome as the expected result. The test then holds on any platform,
    // whether or not that duplication is allowed.
    HANDLE duplicate = nullptr;
    const BOOL duplicated =
        DuplicateHandle(process, process, process, &duplicate, EVENT_MODIFY_STATE, FALSE, 0);
    // The error is read directly after the failing call, before another call could overwrite it.
    const HRESULT expected = duplicated ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (duplicated) CloseHandle(duplicate);
    EXPECT_EQ(fx->GetEffectsList(&ids, &count, process), expected);
    // A list exists to be freed only if the call was expected to succeed.
    if (expected == S_OK) CoTaskMemFree(ids);
}

// The override counts when it is stored as an unsigned integer. The same 3 stored as a signed one
// is ignored, and the endpoint is then treated like one without an override.
TEST_F(object, endpoint_type_override_at_initialization) {
    struct override_case {
        bool present;
        bool as_i4;
        UINT32 value;
        bool headphone;
    };
    const override_case cases[] = {{true, false, 3, true},
                                   {true, false, 11, false},
                                   {true, false, 0, false},
                                   {true, true, 3, false},
                                   {false, false, 0, false}};
    // Two keys give a list of exactly two entries, which puts the virtualizer at index 1 in each
    // case.
    set_int(23, 1);
    set_int(47, 1);
    for (const override_case& c : cases) {
        if (!c.present)
            endpoint->EndpointStore()->Remove(PKEY_EndpointTypeOverride);
        else if (c.as_i4)
            endpoint->EndpointStore()->SetInt(PKEY_EndpointTypeOverride, static_cast<INT32>(c.value));
        else
            endpoint->EndpointStore()->SetUInt(PKEY_EndpointTypeOverride, c.value);
        // A new object for each case, made after the store has been changed, so that it sees the
        // override during its own initialization.
        engine::Stream fresh(endpoint);
        ASSERT_EQ(fresh.Create(), S_OK);
        ASSERT_EQ(fresh.Initialize(), S_OK);
        CComPtr<IAudioSystemEffects2> fx;
        fresh.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
        GUID* ids = nullptr;
        UINT count = 0;
        ASSERT_EQ(fx->GetEffectsList(&ids, &count, nullptr), S_OK);
        ASSERT_EQ(count, 2u);
        EXPECT_TRUE(IsEqualGUID(
            ids[1], c.headphone ? AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES : AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND))
            << c.present << c.as_i4 << c.value;
        CoTaskMemFree(ids);
    }
}

// The probe's lines on standard output, and whether the object ends up offloaded.
struct probe_result {
    std::string lines;
    bool offloaded;
    // Not owned: it comes from the endpoint that the fixture keeps in `probed`, so read it before
    // the next run replaces that endpoint.
    engine::Driver* driver;
};

// Initializes an object against a configurable driver and captures what its probe prints. The
// member keeps the endpoint alive after `run` returns, since the result points to its driver.
struct probe : host {
    CComPtr<engine::Endpoint> probed;
    // The capture encloses Initialize alone, so the lines contain no output of Create, Negotiate
    // or Lock. Whether the object is offloaded is then found by streaming one period and not by
    // asking it.
    probe_result run(engine::DriverConfig driver, bool discovery = false) {
        probed = service.AddEndpoint(zet::test::endpoint_config(Speakers, std::move(driver)));
        engine::Stream stream(probed);
        EXPECT_EQ(stream.Create(), S_OK);
        engine::StreamInit init;
        init.discoveryOnly = discovery;
        ::testing::internal::CaptureStdout();
        stream.Initialize(init);
        probe_result result{::testing::internal::GetCapturedStdout(), false, probed->DriverControl()};
        // Offloaded audio is copied straight through, with no block of delay.
        EXPECT_EQ(stream.Negotiate(48000, 2), S_OK);
        EXPECT_EQ(stream.Lock(480), S_OK);
        // 480 frames of two channels make 960 interleaved samples.
        for (int i = 0; i < 960; ++i) stream.input()[i] = 0.25f;
        stream.Process(480);
        // A processing object still delivers its start-up delay at the first sample, so finding
        // the input value there means that the audio was copied unchanged.
        result.offloaded = stream.output()[0] == 0.25f;
        return result;
    }
};

engine::DriverConfig driver_with(std::vector<OffloadModuleDescriptor> modules) {
    engine::DriverConfig driver;
    driver.modules = std::move(modules);
    return driver;
}

// Any identifier other than kOffloadModuleId will do: such a module is listed by the probe but
// does not match.
const GUID kOtherModule = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

TEST_F(probe, finds_the_enabled_module) {
    auto result = run(driver_with({engine::MakeModule(1, kOtherModule, "Other", "2.1"),
                                   engine::MakeModule(2, kOffloadModuleId, "Ours", "1.0"),
                                   engine::MakeModule(0, kOtherModule, "Third", "3.0")}));
    // The size is an 8-byte header plus 148 bytes per module: 8 + 3 * 148 = 452. Three modules are
    // counted but two are printed, because the walk stops at the match and does not reach the
    // third.
    EXPECT_EQ(result.lines,
              "Using pin id: 3\n"
              "Testing PP API; comparing versions...\n"
              "Obtaining modules list...\n"
              "Modules count: 3 modules size: 452\n"
              ", type MFX, version 2.1, name Other\n"
              ", type EFX, version 1.0, name Ours\n");
    EXPECT_TRUE(result.offloaded);
    // The driver was asked about the matching module by its identifier and its type, 2, which the
    // lines above show as EFX.
    EXPECT_TRUE(IsEqualGUID(result.driver->lastQueriedModule, kOffloadModuleId));
    EXPECT_EQ(result.driver->lastQueriedType, 2u);
}

TEST_F(probe, failures_leave_the_object_processing) {
    engine::DriverConfig old_version = driver_with({engine::MakeModule(0, kOffloadModuleId, "Ours", "1.0")});
    old_version.version = 2;
    auto result = run(old_version);
    // The version is printed as a raw character, not as digits, so version 2 shows as the byte
    // with value 2.
    EXPECT_NE(result.lines.find("Version mismatch! \x02\n"), std::string::npos) << result.lines;
    EXPECT_FALSE(result.offloaded);

    engine::DriverConfig no_set;
    no_set.hasPropertySet = false;
    result = run(no_set);
    EXPECT_NE(result.lines.find("Failed to retrieve version! Result: 0x80070492\n"), std::string::npos)
        << result.lines;
    EXPECT_FALSE(result.offloaded);

    // The module is there and matches, but the driver reports it as disabled, so finding it is not
    // enough.
    engine::DriverConfig disabled = driver_with({engine::MakeModule(0, kOffloadModuleId, "Ours", "1.0")});
    disabled.moduleEnabled = 0;
    EXPECT_FALSE(run(disabled).offloaded);

    result = run(driver_with({engine::MakeModule(0, kOtherModule, "Other", "1.0")}));
    EXPECT_FALSE(result.offloaded);
    // The enabled state is requested for a matching module only, so here the driver's record keeps
    // its starting value.
    EXPECT_EQ(result.driver->lastQueriedType, 0xFFFFFFFFu);  // never asked

    EXPECT_EQ(run(driver_with({}), true).lines, "");  // discovery only: no probe, no output
}

TEST_F(probe, driver_answers_are_bounded) {
    // The count claims more entries than were sent: only the whole ones are read.
    engine::DriverConfig overclaim = driver_with({engine::MakeModule(0, kOtherModule, "Only", "1")});
    // The bytes returned set the limit, not the claimed count: 156 - 8 leaves room for one entry
    // of 148. The line still prints the claimed million.
    overclaim.claimedCount = 1000000;
    auto result = run(overclaim);
    EXPECT_NE(
        result.lines.find("Modules count: 1000000 modules size: 156\n, type SFX, version 1, name Only\n"),
        std::string::npos)
        << result.lines;
    EXPECT_FALSE(result.offloaded);

    // Sizes that cannot be a list are not allocated.
    for (ULONG bytes : {1u, 0xFFFFFFFFu}) {
        // One size is too small for the 8-byte header, the other is the largest that a ULONG can
        // hold.
        engine::DriverConfig huge = driver_with({engine::MakeModule(0, kOffloadModuleId, "Ours", "1.0")});
        huge.claimedBytes = bytes;
        result = run(huge);
        // The last 26 characters are exactly this line, so the probe stopped there and printed no
        // module count.
        EXPECT_EQ(result.lines.substr(result.lines.size() - 26), "Obtaining modules list...\n")
            << result.lines;
        EXPECT_FALSE(result.offloaded);
    }

    // A driver that reports the bytes of two entries but writes only the header: the rest reads as
    // zeros, never as what the memory held before.
    engine::DriverConfig lying;
    // Replaces the driver's whole answer. The version has to be answered properly, or the probe
    // would end before it asks for the list.
    lying.answer = [](PKSPROPERTY property, ULONG, void* data, ULONG, ULONG* returned) -> HRESULT {
        // A total of 8 + 2 * 148 = 304 bytes for two entries.
        constexpr OffloadModuleListHeader header{sizeof header + 2 * sizeof(OffloadModuleDescriptor), 2};
        if (property->Id == KSPROPERTY_OFFLOAD_VERSION) {
            static_cast<BYTE*>(data)[0] = kOffloadProtocolVersion;
            *returned = kOffloadVersionBytes;
            return S_OK;
        }
        if (property->Id != KSPROPERTY_OFFLOAD_MODULE_LIST) return E_NOTIMPL;
        // A null buffer is the question for the size alone. In both calls the full 304 bytes are
        // reported as returned, though no more than the first 8 are written.
        if (data != nullptr) std::memcpy(data, &header, sizeof header);
        *returned = header.TotalSize;
        return S_OK;
    };
    // Both entries are read as zeros, which print as type SFX with an empty version and an empty
    // name.
    result = run(lying);
    EXPECT_NE(result.lines.find("Modules count: 2 modules size: 304\n, type SFX, version , name \n"
                                ", type SFX, version , name \n"),
              std::string::npos)
        << result.lines;
    EXPECT_FALSE(result.offloaded);

    // A list shorter than its header: the header's line still shows what was returned, zeros
    // for the bytes the driver did not write, and nothing is offloaded.
    const struct {
        // How many bytes the second call claims to have returned, and so how much of the header is
        // filled in.
        ULONG returned;
        const char* last_line;
    } short_lists[] = {{0, "Modules count: 0 modules size: 0\n"},
                       {4, "Modules count: 0 modules size: 304\n"},
                       {7, "Modules count: 2 modules size: 304\n"}};
    // With 4 bytes the size field is complete and the count still zero. With 7, the count lacks
    // just its highest byte; stored little-endian, a 2 sits in the lowest one, so it already reads
    // as 2. The list is still too short to be used.
    for (const auto& c : short_lists) {
        engine::DriverConfig shortened;
        shortened.answer = [&c](PKSPROPERTY property, ULONG, void* data, ULONG bytes,
                                ULONG* returned) -> HRESULT {
            constexpr OffloadModuleListHeader header{sizeof header + 2 * sizeof(OffloadModuleDescriptor), 2};
            if (property->Id == KSPROPERTY_OFFLOAD_VERSION) {
                static_cast<BYTE*>(data)[0] = kOffloadProtocolVersion;
                *returned = kOffloadVersionBytes;
                return S_OK;
            }
            if (property->Id != KSPROPERTY_OFFLOAD_MODULE_LIST) return E_NOTIMPL;
            // The size question gets the honest 304, so the probe allocates and asks again. The
            // shortening happens in the second call.
            if (data == nullptr) {
                *returned = header.TotalSize;
                return S_OK;
            }
            // The first bytes of a real header (its size, then its count), and no more.
            std::memcpy(data, &header, std::min<ULONG>(c.returned, bytes));
            *returned = c.returned;
            return S_OK;
        };
        result = run(shortened);
        const std::string want = std::string("Obtaining modules list...\n") + c.last_line;
        // Asserted because the subtraction below is unsigned: with shorter output it would wrap
        // around and substr would throw.
        ASSERT_GE(result.lines.size(), want.size()) << result.lines;
        EXPECT_EQ(result.lines.substr(result.lines.size() - want.size()), want) << c.returned;
        EXPECT_FALSE(result.offloaded) << c.returned;
    }

    // A name that fills its field has no NUL: exactly 64 characters are shown.
    const std::string long_name(80, 'n');
    // Type 7 has no name in the probe's output, yet the module is still used: the match goes by
    // identifier, not by type.
    result = run(driver_with({engine::MakeModule(7, kOffloadModuleId, long_name.c_str(), "1.0")}));
    EXPECT_NE(
        result.lines.find(", type Unknown module type, version 1.0, name " + std::string(64, 'n') + "\n"),
        std::string::npos)
        << result.lines;
    EXPECT_TRUE(result.offloaded);
}

}  // namespace

namespace {

// Scans all endpoints of the service with a free-standing probe object, without an APO or a
// stream. The fixture's endpoint and the two added here make three.
TEST_F(probe, diagnostic_walk_over_every_endpoint) {
    // One endpoint whose driver answers on pin 3 of its wave filter, one with no software-IO path.
    engine::DriverConfig driver = driver_with({engine::MakeModule(1, kOffloadModuleId, "Ours", "1.0")});
    // The driver answers on pin 3 while the filter offers pins 0 and 3, so the walk has to fail on
    // pin 0 and go on instead of giving up.
    driver.offloadPins = {3};
    auto config = zet::test::endpoint_config(Headphones, driver);
    config.id = engine::Widen("{0.0.0.00000000}.{walk-a}");
    CComPtr<engine::Endpoint> offloading = service.AddEndpoint(config);
    offloading->EndpointStore()->SetString(PKEY_Device_FriendlyName, engine::Widen("Walk A"));
    config.id = engine::Widen("{0.0.0.00000000}.{walk-b}");
    // The same configuration, reused for the second endpoint but without filter pins. Its driver
    // could answer, but there is no connector through which to reach it.
    config.filterPins.clear();
    service.AddEndpoint(config);

    COffloadProbe walk;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ScanAudioEndpoints(walk), S_OK);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    // The fixture's own endpoint comes first; it has the default filter pins 0 and 3 and no module.
    EXPECT_NE(lines.find("Devices count: 3\n"), std::string::npos) << lines;
    // The failed version request on pin 0 is followed directly by pin 3, which shows that an error
    // on one pin does not end the search on that endpoint.
    EXPECT_NE(lines.find("Device id: {0.0.0.00000000}.{walk-a}\n"
                         "Begging to look for a connector that supports PP API...\n"
                         "Using pin id: 0\n"
                         "Testing PP API; comparing versions...\n"
                         "Failed to retrieve version! Result: 0x80070492\n"
                         "Using pin id: 3\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Device id: {0.0.0.00000000}.{walk-b}\nSoftware IO connector not found!\n"),
              std::string::npos)
        << lines;
    // Asserted, because the next line takes the first element. Of the three endpoints, just the
    // one with an enabled matching module is recorded.
    ASSERT_EQ(walk.m_devices.size(), 1u);
    const OffloadDeviceRecord& found = walk.m_devices[0];
    EXPECT_EQ(found.pinId, 3u);
    EXPECT_TRUE(IsEqualGUID(found.moduleId, kOffloadModuleId));
    EXPECT_EQ(found.moduleType, 1u);
    EXPECT_EQ(found.formFactor, static_cast<UINT32>(Headphones));
    EXPECT_EQ(engine::Narrow(found.friendlyName), "Walk A");
    // The GUID that the fixture stores as lower-case text, here in binary form. The added
    // endpoints share it, so the pin, the name and the form factor are what identify the record.
    const GUID endpoint_guid = {0x5c1e2a3b, 0x0001, 0x4d2e, {0x9f, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa0, 0x01}};
    EXPECT_TRUE(IsEqualGUID(found.endpointGuid, endpoint_guid));
    // `found` refers to an element of the list, so nothing may read it after this call.
    walk.ClearDeviceRecords();
    EXPECT_TRUE(walk.m_devices.empty());
}

}  // namespace
