// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.time.Instant;

/** The fields of one 324-byte alert record that a person wants to read. */
public final class EventRecord {

    public final String filterName;
    public final String systemName;
    public final int ctrlId;
    public final long seqNum;
    public final Instant time;
    public final long code;
    public final int locale;
    public final int argType;
    public final String description;

    /** Seconds between the Unix epoch and 2000-01-01 00:00:00 UTC, the records' epoch. */
    private static final long EPOCH_2000 = 946684800L;

    public EventRecord(byte[] record) {
        if (record.length < CIMPlugin.EVENT_RECORD_SIZE) {
            throw new IllegalArgumentException("event record of " + record.length + " bytes; expected 324");
        }
        ByteBuffer b = ByteBuffer.wrap(record).order(ByteOrder.LITTLE_ENDIAN);
        filterName = text(record, 0, 40);
        systemName = text(record, 40, 16);
        ctrlId = b.getInt(60);
        seqNum = Integer.toUnsignedLong(b.getInt(68));
        time = Instant.ofEpochSecond(EPOCH_2000 + Integer.toUnsignedLong(b.getInt(72)));
        code = Integer.toUnsignedLong(b.getInt(76));
        locale = b.getInt(80) & 0xFFFF;
        argType = record[84] & 0xFF;
        description = text(record, 196, 128);
    }

    private static String text(byte[] record, int offset, int width) {
        int end = offset;
        while (end < offset + width && record[end] != 0) {
            end++;
        }
        return new String(record, offset, end - offset, StandardCharsets.UTF_8);
    }

    @Override
    public String toString() {
        return String.format("seq %d time %s code %d locale %d argType %d ctrl 0x%08x system %s filter %s: %s",
                seqNum, time, code, locale, argType, ctrlId, systemName, filterName, description);
    }
}
