/*
 * Answers a connection's questions about the device tree, working from the pads on the bus. The
 * two interface queries list interface records by GUID, and `interfacesOf` narrows the list to one
 * device instance. The node queries find the pad that owns a node and report its parent, next
 * sibling, instance id or power state. `handles` lists the wire types meant for this class, and
 * `handle` routes them. Each request reads its whole payload before it is answered. Every reply
 * starts with a status code.
 */
#include "sim/server/DeviceTreeRequests.h"

#include "sdk/usb/Discovery.h"
#include "sim/server/SessionDesk.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

using Wire::Type;
namespace Code = Wire::Code;

} // namespace

// Static, so a dispatcher can test a type before it has an instance. `handle` depends on it: any
// type outside this list would reach `node` and be answered as a power-state query.
bool DeviceTreeRequests::handles(Wire::Type type) {
    switch (type) {
    case Type::listInterfaces:
    case Type::parent:
    case Type::nextSibling:
    case Type::instanceId:
    case Type::interfacesOf:
    case Type::powerState:
        return true;
    default:
        return false;
    }
}

void DeviceTreeRequests::handle(Connection& connection, const Wire::Frame& frame,
                                Wire::Reader& in) const {
    // Every other type goes to `node`, whose `default` branch treats it as a power-state request.
    if (frame.type == Type::listInterfaces || frame.type == Type::interfacesOf) {
        interfaces(connection, frame, in);
    } else {
        node(connection, frame, in);
    }
}

void DeviceTreeRequests::interfaces(Connection& connection, const Wire::Frame& frame,
                                    Wire::Reader& in) const {
    const auto guid = in.guid();
    std::optional<std::wstring> instance;
    // Only `interfacesOf` carries an instance id after the GUID. For `listInterfaces`, `instance`
    // stays empty and every matching interface is listed.
    if (frame.type == Type::interfacesOf) {
        instance = in.wide();
    }
    in.end();
    std::vector<Wire::InterfaceRecord> records;
    for (const auto& pad : bus_.pads()) {
        // Unplugged pads are left out, so their interfaces disappear from listings until they are
        // plugged again.
        if (!pad->present()) {
            continue;
        }
        // The GUID chooses the interface kind. The instance id is compared with the node that
        // carries that interface: the HID node, the bulk interface node, or, for a TLS pad, the
        // USB device node.
        if (guid == Kiv::HidInterfaceGuid && pad->hasHid() &&
            (!instance || sameText(*instance, pad->instanceIdOf(pad->hidNode())))) {
            records.push_back({pad->hidPath(), pad->hidNode(), pad->hidHardwareIds()});
        }
        if (guid == Kiv::BulkInterfaceGuid && pad->hasBulk() &&
            (!instance || sameText(*instance, pad->instanceIdOf(pad->bulkInterfaceNode())))) {
            records.push_back({pad->bulkPath(), pad->bulkInterfaceNode(), pad->bulkHardwareIds()});
        }
        if (guid == Kiv::TlsInterfaceGuid && pad->tls() != nullptr &&
            (!instance || sameText(*instance, pad->instanceIdOf(pad->usbDeviceNode())))) {
            records.push_back({pad->tlsPath(), pad->usbDeviceNode(), pad->tlsHardwareIds()});
        }
    }
    Wire::Writer out;
    out.u32(Code::ok);
    // With an instance, the reply holds only the matching paths. Without one, it holds the full
    // records (path, node, hardware ids). No match still answers ok, with an empty list.
    if (instance) {
        std::vector<std::wstring> paths;
        for (const auto& record : records) {
            paths.push_back(record.path);
        }
        out.wideList(paths);
    } else {
        Wire::write(out, records);
    }
    connection.reply(frame.sequence, out.take());
}

void DeviceTreeRequests::node(Connection& connection, const Wire::Frame& frame,
                              Wire::Reader& in) const {
    const auto node = in.u32();
    in.end();
    const auto& pads = bus_.pads();
    // The first pad that owns the node answers. A node that no pad owns gets `noSuchDevnode`.
    const auto owner = std::find_if(pads.begin(), pads.end(),
                                    [node](const auto& pad) { return pad->ownsNode(node); });
    if (owner == pads.end()) {
        connection.replyCode(frame.sequence, Code::noSuchDevnode);
        return;
    }
    const auto& pad = **owner;
    Wire::Writer out;
    std::optional<Platform::DevInst> related;
    switch (frame.type) {
    case Type::parent:
        related = pad.parentOf(node);
        break;
    case Type::nextSibling:
        related = pad.nextSiblingOf(node);
        break;
    case Type::instanceId:
        out.u32(Code::ok).wide(pad.instanceIdOf(node));
        connection.reply(frame.sequence, out.take());
        return;
    // Power state is per pad, not per node: any node of the pad reports the pad's
    // `faults().power`.
    default: // power state
        out.u32(Code::ok).u32(static_cast<std::uint32_t>(pad.faults().power));
        connection.reply(frame.sequence, out.take());
        return;
    }
    // A node with no parent or no next sibling is answered with the same `noSuchDevnode` code as
    // an unknown node.
    if (!related) {
        connection.replyCode(frame.sequence, Code::noSuchDevnode);
        return;
    }
    out.u32(Code::ok).u32(*related);
    connection.reply(frame.sequence, out.take());
}

} // namespace Tabrix::Kivsim
