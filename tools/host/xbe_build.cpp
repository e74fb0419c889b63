// xbe_build: turns a freestanding i686 PE (a test title linked at 0x10000) into
// an XBE image, and makes malformed variants of it for the loader's tests.
//
//   xbe_build [options] in.exe out.xbe
//     --title-id N        certificate title id (default 0x57440001)
//     --debug-keys        encode entry and thunk with the debug keys
//     --image-size N      override the size of image
//     --headers-size N    override the size of headers (the header is padded)
//     --base N            override the base address
//     --magic S           four-character magic (default XBEH)
//     --truncate N        cut the file to N bytes
//     --raw-past-end      make the first section's raw range run past the end of the file
//     --virt-outside      move the first section's virtual start below 0x11000
//     --grow-virtual N    add N zero bytes to the last section's virtual size
//     --entry N           entry point address (encoded with the chosen keys)
//     --thunk N           kernel thunk table address (encoded with the chosen keys)
//     --section-name N    address of the first section's name
//     --set32 OFF N       the header's 32-bit field at OFF, written last
//
// The kernel thunk table is the PE section `.kthunk`; without one the table
// is an empty one placed in the header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kEntryRetail = 0xA8FC57AB, kThunkRetail = 0x5B6D40B6;
constexpr uint32_t kEntryDebug = 0x94859D4B, kThunkDebug = 0xEFB1F152;

[[noreturn]] void die(const char* msg, const char* arg = "")
{
    fprintf(stderr, "xbe_build: %s%s\n", msg, arg);
    exit(1);
}

uint32_t rd32(const std::vector<uint8_t>& b, size_t o)
{
    if (o + 4 > b.size()) die("truncated PE");
    uint32_t v;
    memcpy(&v, &b[o], 4);
    return v;
}
uint16_t rd16(const std::vector<uint8_t>& b, size_t o)
{
    if (o + 2 > b.size()) die("truncated PE");
    uint16_t v;
    memcpy(&v, &b[o], 2);
    return v;
}
void wr32(std::vector<uint8_t>& b, size_t o, uint32_t v)
{
    if (b.size() < o + 4) b.resize(o + 4);
    memcpy(&b[o], &v, 4);
}

struct Section {
    std::string name;
    uint32_t va, vsize;
    std::vector<uint8_t> data;
    uint32_t flags;
};

uint32_t num(const char* s) { return (uint32_t)strtoul(s, nullptr, 0); }

}  // namespace

int main(int argc, char** argv)
{
    uint32_t title_id = 0x57440001, image_size_ovr = 0, headers_ovr = 0, base = kBase, truncate_to = 0,
             grow_virtual = 0;
    bool debug = false, have_image = false, have_headers = false, raw_past_end = false, virt_outside = false,
         have_truncate = false, have_entry = false, have_thunk = false, have_name = false;
    uint32_t entry_ovr = 0, thunk_ovr = 0, name_ovr = 0;
    std::vector<std::pair<uint32_t, uint32_t>> set32;
    std::string magic = "XBEH";
    std::vector<const char*> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() {
            if (i + 1 >= argc) die("missing value for ", argv[i]);
            return argv[++i];
        };
        if (a == "--title-id") title_id = num(val());
        else if (a == "--debug-keys") debug = true;
        else if (a == "--image-size") image_size_ovr = num(val()), have_image = true;
        else if (a == "--headers-size") headers_ovr = num(val()), have_headers = true;
        else if (a == "--base") base = num(val());
        else if (a == "--magic") magic = val();
        else if (a == "--truncate") truncate_to = num(val()), have_truncate = true;
        else if (a == "--raw-past-end") raw_past_end = true;
        else if (a == "--virt-outside") virt_outside = true;
        else if (a == "--grow-virtual") grow_virtual = num(val());
        else if (a == "--entry") entry_ovr = num(val()), have_entry = true;
        else if (a == "--thunk") thunk_ovr = num(val()), have_thunk = true;
        else if (a == "--section-name") name_ovr = num(val()), have_name = true;
        else if (a == "--set32") {
            uint32_t off = num(val());
            set32.push_back({off, num(val())});
        }
        else if (a.size() > 1 && a[0] == '-') die("unknown option ", argv[i]);
        else pos.push_back(argv[i]);
    }
    if (pos.size() != 2) die("usage: xbe_build [options] in.exe out.xbe");

    std::vector<uint8_t> pe;
    {
        FILE* f = fopen(pos[0], "rb");
        if (!f) die("cannot open ", pos[0]);
        int c;
        while ((c = fgetc(f)) != EOF) pe.push_back((uint8_t)c);
        fclose(f);
    }
    if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') die("not a PE file: ", pos[0]);
    uint32_t nt = rd32(pe, 0x3C);
    if (rd32(pe, nt) != 0x4550) die("no PE signature in ", pos[0]);
    uint16_t nsec = rd16(pe, nt + 6), optsz = rd16(pe, nt + 20);
    uint32_t opt = nt + 24;
    if (rd16(pe, opt) != 0x10B) die("not a PE32 image");
    uint32_t entry_rva = rd32(pe, opt + 16), image_base = rd32(pe, opt + 28);
    if (image_base != kBase) die("the title must be linked at image base 0x10000");

    std::vector<Section> secs;
    uint32_t thunk = 0, image_end = kBase;
    for (uint16_t i = 0; i < nsec; i++) {
        uint32_t sh = opt + optsz + 40u * i;
        char nm[9] = {};
        memcpy(nm, &pe[sh], 8);
        uint32_t vsize = rd32(pe, sh + 8), rva = rd32(pe, sh + 12), rawsz = rd32(pe, sh + 16),
                 rawptr = rd32(pe, sh + 20), ch = rd32(pe, sh + 36);
        if (ch & 0x02000000) continue;  // discardable
        if (!strcmp(nm, ".reloc")) continue;
        Section s;
        s.name = nm;
        s.va = kBase + rva;
        s.vsize = vsize ? vsize : rawsz;
        uint32_t keep = rawsz < s.vsize ? rawsz : s.vsize;
        if (ch & 0x80) keep = 0;  // uninitialised data
        if ((uint64_t)rawptr + keep > pe.size()) die("section past the end of the PE: ", nm);
        s.data.assign(pe.begin() + rawptr, pe.begin() + rawptr + keep);
        s.flags = 0x2;                           // preload
        if (ch & 0x80000000) s.flags |= 0x1;     // writable
        if (ch & 0x20000000) s.flags |= 0x4;     // executable
        if (s.name == ".kthunk") thunk = s.va;
        if (s.va < 0x11000) die("section below 0x11000: ", nm);
        uint32_t end = s.va + s.vsize;
        if (end > image_end) image_end = end;
        secs.push_back(s);
    }
    if (secs.empty()) die("no sections");
    if (grow_virtual) {
        Section& last = secs.back();
        last.vsize += grow_virtual;
        if (last.va + last.vsize > image_end) image_end = last.va + last.vsize;
    }

    // Header layout: image header, certificate, section headers, names, empty thunk.
    const uint32_t kCert = 0x178, kCertSize = 0x1D0, kSecHdrs = kCert + kCertSize;
    std::vector<uint8_t> h(kSecHdrs + 56 * secs.size(), 0);
    std::vector<uint32_t> name_off;
    for (auto& s : secs) {
        name_off.push_back((uint32_t)h.size());
        h.insert(h.end(), s.name.begin(), s.name.end());
        h.push_back(0);
    }
    while (h.size() % 4) h.push_back(0);
    if (!thunk) {
        thunk = kBase + (uint32_t)h.size();
        h.resize(h.size() + 4, 0);
    }
    uint32_t hdr_size = (uint32_t)h.size();
    if (have_headers) {
        if (headers_ovr < hdr_size) die("--headers-size smaller than the header");
        h.resize(headers_ovr, 0);
        hdr_size = headers_ovr;
    }

    uint32_t image_size = (image_end - kBase + 0xFFF) & ~0xFFFu;
    if (have_image) image_size = image_size_ovr;

    memcpy(&h[0], magic.data(), magic.size() < 4 ? magic.size() : 4);
    wr32(h, 0x104, base);
    wr32(h, 0x108, hdr_size);
    wr32(h, 0x10C, image_size);
    wr32(h, 0x110, 0x178);
    wr32(h, 0x118, kBase + kCert);
    wr32(h, 0x11C, (uint32_t)secs.size());
    wr32(h, 0x120, kBase + kSecHdrs);
    if (have_entry) entry_rva = entry_ovr - kBase;
    if (have_thunk) thunk = thunk_ovr;
    wr32(h, 0x128, (kBase + entry_rva) ^ (debug ? kEntryDebug : kEntryRetail));
    wr32(h, 0x158, thunk ^ (debug ? kThunkDebug : kThunkRetail));
    wr32(h, kCert, kCertSize);
    wr32(h, kCert + 8, title_id);
    const char* tname = "Windle Marsh test title";
    for (size_t i = 0; tname[i] && i < 40; i++) h[kCert + 12 + 2 * i] = (uint8_t)tname[i];

    std::vector<uint8_t> out = h;
    for (size_t i = 0; i < secs.size(); i++) {
        Section& s = secs[i];
        uint32_t raw = (uint32_t)((out.size() + 0xFFF) & ~(size_t)0xFFF);
        out.resize(raw, 0);
        out.insert(out.end(), s.data.begin(), s.data.end());
        uint32_t sh = kSecHdrs + 56 * (uint32_t)i;
        uint32_t va = s.va;
        if (i == 0 && virt_outside) va = 0x10800;
        uint32_t rawsz = (uint32_t)s.data.size();
        if (i == 0 && raw_past_end) rawsz += 0x10000;
        wr32(out, sh + 0x00, s.flags);
        wr32(out, sh + 0x04, va);
        wr32(out, sh + 0x08, s.vsize);
        wr32(out, sh + 0x0C, raw);
        wr32(out, sh + 0x10, rawsz);
        wr32(out, sh + 0x14, i == 0 && have_name ? name_ovr : kBase + name_off[i]);
    }
    for (auto& [off, v] : set32) {
        if (off + 4 > hdr_size) die("--set32 outside the header");
        wr32(out, off, v);
    }
    if (have_truncate && truncate_to < out.size()) out.resize(truncate_to);

    FILE* f = fopen(pos[1], "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) die("cannot write ", pos[1]);
    return 0;
}
