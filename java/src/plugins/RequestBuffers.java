// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Builds the request buffers the native methods take: the 808-byte login block and the command
 * request (596 bytes, then the data area), little-endian, texts NUL-terminated when shorter than
 * their field and cut at its width otherwise.
 */
public final class RequestBuffers {

    public static final int LOGIN_BLOCK_SIZE = 808;
    public static final int COMMAND_HEADER_SIZE = 596;
    public static final int COMMAND_RECORD_SIZE = 40;

    public static final int OFF_IP_ADDRESS = 4;
    public static final int OFF_PORT = 36;
    public static final int OFF_USER_NAME = 40;
    public static final int OFF_PASSWORD = 296;
    public static final int OFF_HOST_NAME = 552;
    public static final int OFF_RET_VAL = 552;
    public static final int OFF_CMD_PARAM = 556;
    public static final int OFF_DATA_AREA = 596;

    private RequestBuffers() {
    }

    /** The login block; the password's bytes are written into it and then cleared from the copies made here. */
    public static byte[] loginBlock(String ipAddress, String port, String userName, char[] password, String hostName) {
        byte[] block = new byte[LOGIN_BLOCK_SIZE];
        putConnection(block, ipAddress, port, userName, password);
        putText(block, OFF_HOST_NAME, 256, hostName.getBytes(StandardCharsets.UTF_8));
        return block;
    }

    /**
     * A command request: connection block, retVal, the 40-byte command record and the data area.
     * record may be shorter than 40 bytes (the rest stays zero).
     */
    public static byte[] commandRequest(String ipAddress, String port, String userName, char[] password,
                                        byte[] record, byte[] dataArea) {
        if (record.length > COMMAND_RECORD_SIZE) {
            throw new IllegalArgumentException("command record of " + record.length + " bytes; at most 40");
        }
        byte[] request = new byte[COMMAND_HEADER_SIZE + dataArea.length];
        putConnection(request, ipAddress, port, userName, password);
        System.arraycopy(record, 0, request, OFF_CMD_PARAM, record.length);
        System.arraycopy(dataArea, 0, request, OFF_DATA_AREA, dataArea.length);
        return request;
    }

    /** A command record: cmdType, cmd, ctrlId and dataSize set, everything else zero. */
    public static byte[] commandRecord(int cmdType, int cmd, int ctrlId, int dataSize) {
        ByteBuffer record = ByteBuffer.allocate(COMMAND_RECORD_SIZE).order(ByteOrder.LITTLE_ENDIAN);
        record.put(0, (byte) cmdType).put(1, (byte) cmd).putInt(4, ctrlId).putInt(28, dataSize);
        return record.array();
    }

    public static int retVal(byte[] request) {
        return ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).getInt(OFF_RET_VAL);
    }

    public static byte[] dataArea(byte[] request) {
        return Arrays.copyOfRange(request, OFF_DATA_AREA, request.length);
    }

    private static void putConnection(byte[] buffer, String ipAddress, String port, String userName,
                                      char[] password) {
        putText(buffer, OFF_IP_ADDRESS, 32, ipAddress.getBytes(StandardCharsets.UTF_8));
        putText(buffer, OFF_PORT, 4, port.getBytes(StandardCharsets.US_ASCII));
        putText(buffer, OFF_USER_NAME, 256, userName.getBytes(StandardCharsets.UTF_8));
        ByteBuffer encoded = StandardCharsets.UTF_8.encode(java.nio.CharBuffer.wrap(password));
        byte[] passwordBytes = new byte[encoded.remaining()];
        encoded.get(passwordBytes);
        putText(buffer, OFF_PASSWORD, 256, passwordBytes);
        Arrays.fill(passwordBytes, (byte) 0);
        if (encoded.hasArray()) {
            Arrays.fill(encoded.array(), (byte) 0);
        }
    }

    private static void putText(byte[] buffer, int offset, int width, byte[] text) {
        System.arraycopy(text, 0, buffer, offset, Math.min(width, text.length));
    }
}
