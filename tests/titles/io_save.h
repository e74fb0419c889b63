/* The save written by io_save and read back by io_save_check. */
#ifndef IO_SAVE_H
#define IO_SAVE_H

#define SAVE_FOLDER "\\??\\e:\\UDATA\\4d530001"
#define SAVE_FILE "\\??\\e:\\UDATA\\4d530001\\progress.sav"
#define SAVE_HEADER_MAGIC 0x44414548u /* "HEAD": the count of records that follow */
#define SAVE_RECORD_MAGIC 0x45564153u /* "SAVE" */

typedef struct {
    u32 magic;
    u32 value; /* the header's count, or the record's number */
    u32 payload[13];
    u32 sum;
} SaveRecord;

static inline u32 save_sum(const SaveRecord* r)
{
    u32 s = 0x9E3779B9u;
    const u32* w = (const u32*)r;
    for (u32 i = 0; i < sizeof *r / 4 - 1; i++) s = (s ^ w[i]) * 0x01000193u;
    return s;
}

static inline void save_record(SaveRecord* r, u32 magic, u32 value)
{
    r->magic = magic;
    r->value = value;
    for (u32 i = 0; i < 13; i++) r->payload[i] = value * 2654435761u + i;
    r->sum = save_sum(r);
}

static inline int save_valid(const SaveRecord* r, u32 magic, u32 value)
{
    if (r->magic != magic || r->value != value || r->sum != save_sum(r)) return 0;
    for (u32 i = 0; i < 13; i++)
        if (r->payload[i] != value * 2654435761u + i) return 0;
    return 1;
}

#endif
