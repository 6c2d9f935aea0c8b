// The adapters of every interface: D-Bus arguments in, C++ virtuals called, results out.
#include "server/platform/VnInterfaceAdapter.h"
#include "server/idl/VnQuickStream.h"

namespace {

// Given to Add for members that answer without blocking. The others are added without it, or with
// a second function that tries for a prompt answer, as StreamAdapter does. Before a member gets
// this mark, check that no implementation of it can wait for the network, the user or another
// call.
constexpr VnMemberWaits kNeverWaits = VnMemberWaits::Never;

VnGVariantPtr Str(const std::string& text) { return VnTextToGVariant(text); }

// GLib accepts only a well-formed object path here, so callers pass VN_NO_OBJECT_PATH, not an
// empty text, when there is no object.
VnGVariantPtr Path(const std::string& path) { return VnTakeVariant(g_variant_new_object_path(path.c_str())); }

VnGVariantPtr Int32(std::int32_t value) { return VnTakeVariant(g_variant_new_int32(value)); }

// A D-Bus byte is unsigned, so the sign is lost on the way: 1 stays 1, but -1 arrives as 255.
VnGVariantPtr Byte(std::int8_t value) { return VnTakeVariant(g_variant_new_byte(static_cast<guchar>(value))); }

// For members without a result: the caller gets the status alone, whether it is a success or a
// failure.
VnCallOutcome Status(HRESULT hr) { return {hr, nullptr}; }

// One result after the status; dropped when the member failed.
VnCallOutcome Result(HRESULT hr, VnGVariantPtr value)
{
    // Only negative statuses count as failed. A positive one such as S_FALSE still carries its
    // value.
    if (FAILED(hr))
        return {hr, nullptr};
    GVariant* child = value.get();
    // Results travel as a tuple even when there is just one, so the number 7 is sent as (7,).
    return {hr, VnTakeVariant(g_variant_new_tuple(&child, 1))};
}

// The argument at this index has to be a string, as GLib doesn't convert. The text is copied into
// the returned string before child is released, because the pointer GLib gives points into the
// variant.
std::string ArgString(GVariant* arguments, gsize index)
{
    const VnGVariantPtr child = VnChildOf(arguments, index);
    return g_variant_get_string(child.get(), nullptr);
}

// T is meant to be std::int32_t or std::uint32_t. Any other type would take the unsigned branch,
// and GLib's getters accept only a value of exactly their own type.
template <class T>
T ArgNumber(GVariant* arguments, gsize index)
{
    const VnGVariantPtr child = VnChildOf(arguments, index);
    if constexpr (std::is_same_v<T, std::int32_t>)
        return g_variant_get_int32(child.get());
    else
        return g_variant_get_uint32(child.get());
}

// Turns a pointer to a getter into a handler with the signature Add expects. The pointer is
// captured by value, since the handler outlives this call. The value is converted even after a
// failure, and Result then drops it.
template <class Interface, class Getter>
auto StringGetter(Getter getter)
{
    return [getter](Interface& o, GVariant*, CVnCallContext&) {
        std::string value;
        const HRESULT hr = (o.*getter)(value);
        return Result(hr, Str(value));
    };
}

// Reads argument 0 as the new text and answers with the setter's status alone.
template <class Interface, class Setter>
auto StringSetter(Setter setter)
{
    return [setter](Interface& o, GVariant* in, CVnCallContext&) { return Status((o.*setter)(ArgString(in, 0))); };
}

template <class Interface, class Getter>
auto Int32Getter(Getter getter)
{
    return [getter](Interface& o, GVariant*, CVnCallContext&) {
        std::int32_t value = 0;
        const HRESULT hr = (o.*getter)(value);
        return Result(hr, Int32(value));
    };
}

// For getters that hand out another interface object. The object itself can't travel, so it is
// exported through the call context and its path is sent. A failed getter exports nothing; the
// placeholder path is still needed because Path runs before Result looks at the status.
template <class Interface, class Object, class Getter>
auto ObjectGetter(Getter getter)
{
    return [getter](Interface& o, GVariant*, CVnCallContext& context) {
        std::shared_ptr<Object> object;
        const HRESULT hr = (o.*getter)(object);
        return Result(hr, Path(SUCCEEDED(hr) ? context.Export(object) : VN_NO_OBJECT_PATH));
    };
}

// Each builder function below follows the same pattern: Add ties a member name to a handler that
// unpacks the arguments by position, calls the C++ virtual and packs the result, and Build hands
// over the finished adapter. The name and the argument positions are what callers on the bus rely
// on, so changing either one breaks them.
std::unique_ptr<CVnInterfaceAdapter> ConduvaAdapter()
{
    using I = IVnConduva;
    TVnAdapterBuilder<I> b;
    b.Add("ShowConfigurationDialog",
          [](I& o, GVariant* in, CVnCallContext&) { return Status(o.ShowConfigurationDialog(ArgNumber<std::uint32_t>(in, 0))); });
    b.Add("GetConfigurationValue", [](I& o, GVariant* in, CVnCallContext&) {
        std::string value;
        const HRESULT hr = o.GetConfigurationValue(ArgString(in, 0), value);
        return Result(hr, Str(value));
    });
    b.Add("SetConfigurationValue", [](I& o, GVariant* in, CVnCallContext&) {
        return Status(o.SetConfigurationValue(ArgString(in, 0), ArgString(in, 1)));
    });
    // Arguments 0 and 1 are read as unsigned and 2 as signed. These readers have to match the
    // types the caller sends, since nothing is converted.
    b.Add("CreateSession", [](I& o, GVariant* in, CVnCallContext& context) {
        std::shared_ptr<IVnWebSession> session;
        const HRESULT hr = o.CreateSession(ArgNumber<std::uint32_t>(in, 0), ArgNumber<std::uint32_t>(in, 1),
                                           ArgNumber<std::int32_t>(in, 2), session);
        return Result(hr, Path(SUCCEEDED(hr) ? context.Export(session) : VN_NO_OBJECT_PATH));
    });
    b.Add("GetInfo", [](I& o, GVariant* in, CVnCallContext&) {
        VnVariant queryValue, result;
        // An argument that has no VnVariant counterpart is answered with a type mismatch, and the
        // object is not called.
        if (!VnVariantFromGVariant(VnChildOf(in, 0).get(), queryValue))
            return Status(DISP_E_TYPEMISMATCH);
        const HRESULT hr = o.GetInfo(queryValue, result);
        return Result(hr, VnVariantToGVariant(result));
    }, kNeverWaits);
    b.Add("GetExtensionInterface", [](I& o, GVariant* in, CVnCallContext& context) {
        std::shared_ptr<IVnUnknown> extension;
        const HRESULT hr = o.GetExtensionInterface(ArgString(in, 0), extension);
        return Result(hr, Path(SUCCEEDED(hr) ? context.Export(extension) : VN_NO_OBJECT_PATH));
    }, kNeverWaits);
    b.Add("CheckShutdown", [](I& o, GVariant*, CVnCallContext&) {
        std::int8_t result = 0;
        const HRESULT hr = o.CheckShutdown(result);
        return Result(hr, Byte(result));
    });
    b.Add("SaveConfiguration", [](I& o, GVariant*, CVnCallContext&) { return Status(o.SaveConfiguration()); });
    b.Add("LoadConfiguration", [](I& o, GVariant*, CVnCallContext&) { return Status(o.LoadConfiguration()); });
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> WebSessionAdapter()
{
    using I = IVnWebSession;
    TVnAdapterBuilder<I> b;
    // A local variant of the getter helpers for handles, which travel as unsigned 32-bit numbers.
    // The inner handler copies the member pointer, as both lambdas' surroundings are gone once the
    // adapter is in use.
    const auto handleGetter = [](HRESULT (I::*getter)(OLE_HANDLE&)) {
        return [getter](I& o, GVariant*, CVnCallContext&) {
            OLE_HANDLE handle = 0;
            const HRESULT hr = (o.*getter)(handle);
            return Result(hr, VnTakeVariant(g_variant_new_uint32(handle)));
        };
    };
    b.Add("get_ProcessHandle", handleGetter(&I::get_ProcessHandle), kNeverWaits);
    b.Add("get_WindowHandle", handleGetter(&I::get_WindowHandle), kNeverWaits);
    b.Add("CreateWebRequest", [](I& o, GVariant* in, CVnCallContext& context) {
        std::shared_ptr<IVnWebRequest> request;
        const HRESULT hr = o.CreateWebRequest(ArgString(in, 0), ArgString(in, 1), request);
        return Result(hr, Path(SUCCEEDED(hr) ? context.Export(request) : VN_NO_OBJECT_PATH));
    }, kNeverWaits);
    b.Add("CreateProxy", ObjectGetter<I, IVnWebProxy>(&I::CreateProxy));
    // Left without kNeverWaits. Starting a CVnWebTunnel, for one, tries the remote connection
    // before it returns, and that can take a minute.
    b.Add("CreateTunnel", [](I& o, GVariant* in, CVnCallContext& context) {
        std::shared_ptr<IVnWebTunnel> tunnel;
        const HRESULT hr = o.CreateTunnel(ArgString(in, 0), ArgNumber<std::int32_t>(in, 1), tunnel);
        return Result(hr, Path(SUCCEEDED(hr) ? context.Export(tunnel) : VN_NO_OBJECT_PATH));
    });
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> WebRequestAdapter()
{
    using I = IVnWebRequest;
    TVnAdapterBuilder<I> b;
    b.Add(
        "AddHeader",
        [](I& o, GVariant* in, CVnCallContext&) { return Status(o.AddHeader(ArgString(in, 0), ArgString(in, 1))); },
        kNeverWaits);
    b.Add("get_Headers", ObjectGetter<I, IVnEnumVARIANT>(&I::get_Headers), kNeverWaits);
    b.Add("get_UserAgent", StringGetter<I>(&I::get_UserAgent), kNeverWaits);
    b.Add("put_UserAgent", StringSetter<I>(&I::put_UserAgent), kNeverWaits);
    b.Add("get_UserName", StringGetter<I>(&I::get_UserName), kNeverWaits);
    b.Add("put_UserName", StringSetter<I>(&I::put_UserName), kNeverWaits);
    b.Add("get_Password", StringGetter<I>(&I::get_Password), kNeverWaits);
    b.Add("put_Password", StringSetter<I>(&I::put_Password), kNeverWaits);
    b.Add("get_url", StringGetter<I>(&I::get_url), kNeverWaits);
    b.Add("put_url", StringSetter<I>(&I::put_url), kNeverWaits);
    b.Add("get_method", StringGetter<I>(&I::get_method), kNeverWaits);
    b.Add("put_method", StringSetter<I>(&I::put_method), kNeverWaits);
    // Unlike the accessors above, this and Execute are not marked as never waiting. The result's
    // get_DataStream below is, so the mark has to be chosen for each member and not by its name.
    b.Add("get_DataStream", ObjectGetter<I, IVnStream>(&I::get_DataStream));
    b.Add("Execute", ObjectGetter<I, IVnWebResult>(&I::Execute));
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> WebResultAdapter()
{
    using I = IVnWebResult;
    TVnAdapterBuilder<I> b;
    b.Add("get_ResultCode", Int32Getter<I>(&I::get_ResultCode), kNeverWaits);
    b.Add("get_Headers", ObjectGetter<I, IVnEnumVARIANT>(&I::get_Headers), kNeverWaits);
    b.Add("get_DataStream", ObjectGetter<I, IVnStream>(&I::get_DataStream), kNeverWaits);
    // Written out because StringGetter passes no arguments on, and this one needs the header's
    // name.
    b.Add("GetHeaderValue", [](I& o, GVariant* in, CVnCallContext&) {
        std::string value;
        const HRESULT hr = o.GetHeaderValue(ArgString(in, 0), value);
        return Result(hr, Str(value));
    }, kNeverWaits);
    b.Add("get_EffectiveUrl", StringGetter<I>(&I::get_EffectiveUrl), kNeverWaits);
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> StreamAdapter()
{
    using I = IVnStream;
    TVnAdapterBuilder<I> b;
    // Flags are eight-bit numbers in the interface and travel as a D-Bus byte, not as a boolean.
    const auto flagGetter = [](HRESULT (I::*getter)(std::int8_t&)) {
        return [getter](I& o, GVariant*, CVnCallContext&) {
            std::int8_t value = 0;
            const HRESULT hr = (o.*getter)(value);
            return Result(hr, Byte(value));
        };
    };
    b.Add("get_CanRead", flagGetter(&I::get_CanRead), kNeverWaits);
    b.Add("get_CanWrite", flagGetter(&I::get_CanWrite), kNeverWaits);
    // A stream that can't tell at once (another call holds it, or it isn't one of ours) is asked on a worker.
    b.Add("get_AvailableBytes", Int32Getter<I>(&I::get_AvailableBytes),
          [](I& o, GVariant*, CVnCallContext&) -> std::optional<VnCallOutcome> {
              // The cast gives null for a stream without the quick interface, which then counts as
              // having no answer yet. An empty optional leaves the call to the plain getter given
              // first.
              auto* quick = dynamic_cast<IVnQuickStream*>(&o);
              std::int32_t available = 0;
              const std::optional<HRESULT> hr = quick ? quick->AvailableBytesIfFree(available) : std::nullopt;
              // The test asks whether there is an answer, not whether it is a success: a failed
              // status is also final here, and Result sends it without a value.
              return hr ? std::optional(Result(*hr, Int32(available))) : std::nullopt;
          });
    b.Add("get_Position", Int32Getter<I>(&I::get_Position), kNeverWaits);
    // Bytes already there (or the body's end) are answered at once; only a Read that has to wait
    // for them goes to a worker.
    b.Add(
        "Read",
        [](I& o, GVariant* in, CVnCallContext&) {
            VnBytes data;
            const HRESULT hr = o.Read(ArgNumber<std::int32_t>(in, 0), data);
            return Result(hr, VnBytesToGVariant(data));
        },
        [](I& o, GVariant* in, CVnCallContext&) -> std::optional<VnCallOutcome> {
            auto* quick = dynamic_cast<IVnQuickStream*>(&o);
            VnBytes data;
            const std::optional<HRESULT> hr =
                quick ? quick->ReadIfReady(ArgNumber<std::int32_t>(in, 0), data) : std::nullopt;
            return hr ? std::optional(Result(*hr, VnBytesToGVariant(data))) : std::nullopt;
        });
    // The bytes come first, followed by two signed numbers that are passed on as they came. The
    // answer is the count the stream reports, which callers should compare with what they sent.
    b.Add("Write", [](I& o, GVariant* in, CVnCallContext&) {
        const VnBytes data = VnBytesFromGVariant(VnChildOf(in, 0).get());
        std::int32_t written = 0;
        const HRESULT hr = o.Write(data, ArgNumber<std::int32_t>(in, 1), ArgNumber<std::int32_t>(in, 2), written);
        return Result(hr, Int32(written));
    });
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> DescriptorStreamAdapter()
{
    using I = IVnDescriptorStream;
    TVnAdapterBuilder<I> b;
    // Lengths are 64-bit here, so a body of 3 GiB, which a signed 32-bit count can't hold, is
    // reported correctly. The handlers below capture this helper by value.
    const auto int64 = [](std::int64_t value) { return VnTakeVariant(g_variant_new_int64(value)); };
    b.Add("OpenReadDescriptor", [](I& o, GVariant*, CVnCallContext& context) {
        CVnFileDescriptor descriptor;
        HRESULT hr = o.OpenReadDescriptor(descriptor);
        // What travels is a handle that refers to the descriptor sent along with the message, not
        // the descriptor's own number. The context takes over ownership with the move.
        const gint32 handle = SUCCEEDED(hr) ? context.HandOver(std::move(descriptor)) : -1;
        // A handover that failed has to become a failed status, or the caller would get a success
        // with handle -1. With the failure set, Result drops the handle.
        if (SUCCEEDED(hr) && handle < 0)
            hr = E_OUTOFMEMORY;
        return Result(hr, VnTakeVariant(g_variant_new_handle(handle)));
    });
    b.Add("GetReadOutcome", [int64](I& o, GVariant*, CVnCallContext&) {
        std::int64_t length = 0;
        const HRESULT hr = o.GetReadOutcome(length);
        return Result(hr, int64(length));
    });
    b.Add("WriteFromDescriptor", [int64](I& o, GVariant* in, CVnCallContext& context) {
        const VnGVariantPtr handle = VnChildOf(in, 0);
        // The caller's handle is exchanged for the descriptor that came with the message. It
        // belongs to this handler until it is moved into the stream, so source must not be used
        // after that call.
        CVnFileDescriptor source = context.TakeDescriptor(g_variant_get_handle(handle.get()));
        if (!source)
            return Status(E_INVALIDARG);  // a handle without a descriptor behind it
        std::int64_t written = 0;
        const HRESULT hr = o.WriteFromDescriptor(std::move(source), written);
        return Result(hr, int64(written));
    });
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> WebProxyAdapter()
{
    using I = IVnWebProxy;
    TVnAdapterBuilder<I> b;
    b.Add("get_LocalHost", StringGetter<I>(&I::get_LocalHost), kNeverWaits);
    b.Add("get_LocalPort", Int32Getter<I>(&I::get_LocalPort), kNeverWaits);
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> WebTunnelAdapter()
{
    using I = IVnWebTunnel;
    TVnAdapterBuilder<I> b;
    // CVnWebTunnel answers these getters with S_OK even when a side is not open, so the caller
    // then receives an empty host and port -1 as ordinary values.
    b.Add("get_LocalHost", StringGetter<I>(&I::get_LocalHost), kNeverWaits);
    b.Add("get_LocalPort", Int32Getter<I>(&I::get_LocalPort), kNeverWaits);
    b.Add("get_remoteHost", StringGetter<I>(&I::get_remoteHost), kNeverWaits);
    b.Add("get_remotePort", Int32Getter<I>(&I::get_remotePort), kNeverWaits);
    return b.Build();
}

std::unique_ptr<CVnInterfaceAdapter> EnumVariantAdapter()
{
    using I = IVnEnumVARIANT;
    TVnAdapterBuilder<I> b;
    b.Add("Next", [](I& o, GVariant* in, CVnCallContext&) {
        std::vector<VnVariant> items;
        const HRESULT hr = o.Next(ArgNumber<std::uint32_t>(in, 0), items);
        // The element type is named up front so that an array without items can be built too; GLib
        // couldn't work out its type otherwise. g_auto clears the builder when the handler is left
        // early.
        g_auto(GVariantBuilder) array = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
        for (const VnVariant& item : items)
            g_variant_builder_add_value(&array, VnVariantToGVariant(item).get());
        // If the enumerator reports a short last batch with S_FALSE, the items still go out,
        // because that status is not a failure.
        return Result(hr, VnTakeVariant(g_variant_builder_end(&array)));
    }, kNeverWaits);
    b.Add(
        "Skip", [](I& o, GVariant* in, CVnCallContext&) { return Status(o.Skip(ArgNumber<std::uint32_t>(in, 0))); },
        kNeverWaits);
    b.Add("Reset", [](I& o, GVariant*, CVnCallContext&) { return Status(o.Reset()); }, kNeverWaits);
    // The copy is exported as an object in its own right, and the caller gets its path.
    b.Add("Clone", ObjectGetter<I, IVnEnumVARIANT>(&I::Clone), kNeverWaits);
    return b.Build();
}

}  // namespace

const CVnAdapterSet& CVnAdapterSet::Instance()
{
    // Built on the first call, once even if several threads arrive together. Nothing changes the
    // set afterwards, so lookups need no lock.
    static const CVnAdapterSet set;
    return set;
}

CVnAdapterSet::CVnAdapterSet()
{
    // An interface can be found only if its builder function is in this list, so a new one has to
    // be added here as well. The key is the name the adapter itself reports; if two reported the
    // same, the later would replace the earlier.
    for (auto* make : {&ConduvaAdapter, &WebSessionAdapter, &WebRequestAdapter, &WebResultAdapter, &StreamAdapter,
                       &DescriptorStreamAdapter, &WebProxyAdapter, &WebTunnelAdapter, &EnumVariantAdapter}) {
        auto adapter = make();
        const std::string name = adapter->Name();
        adapters_[name] = std::move(adapter);
    }
}

// Names have to match exactly, upper and lower case included; an unknown one gives null. The
// pointer is borrowed: the set keeps the adapter and it must not be deleted.
const CVnInterfaceAdapter* CVnAdapterSet::Find(const std::string& interfaceName) const
{
    const auto it = adapters_.find(interfaceName);
    return it == adapters_.end() ? nullptr : it->second.get();
}
