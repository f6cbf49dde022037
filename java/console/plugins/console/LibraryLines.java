// SPDX-License-Identifier: Apache-2.0
package plugins.console;

import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;

/**
 * The library's own lines. The launcher runs the program with its standard output (where the
 * native library writes) on a pipe; this class reads that pipe back on a thread of its own, copies
 * every line unchanged to the log (a file, or standard error) and lets the console see the lines
 * a call wrote, so that it can say why the call failed.
 *
 * <p>To know that every line of a call has been read, the console writes a marker line into the
 * same pipe after the call returns: the pipe keeps the order of writes, so once the marker comes
 * back, every line written before it has been seen. Without the launcher (no pipe) the library's
 * lines go wherever standard output goes and calls report no lines.
 *
 * <p>Before the program exits, {@link #finish} sends a last marker that makes the reader copy what
 * is left in the pipe and return: a thread still blocked in its read would hold up the runtime's
 * exit, which waits a while for threads in native code.
 */
final class LibraryLines {

    /** Starts each marker line; no line the library writes starts with a NUL byte. */
    private static final String MARK = "\0cimplugin-console-mark ";
    /** The last marker: the reader copies what else is in the pipe and returns. */
    private static final String END = "\0cimplugin-console-end";
    /** How long to wait for the marker; the reader is only copying lines, this is a safety net. */
    private static final long MARK_WAIT_SECONDS = 30;

    private final InputStream pipe;
    private final OutputStream pipeWriter;
    private final OutputStream log;
    private final Object lock = new Object();
    private long marksSent;
    private long marksSeen;
    /** Set by finish, once the last marker has been sent. */
    private boolean ending;
    /** Set by the reader when it has returned. */
    private boolean ended;
    private List<String> capture;
    private Thread reader;

    private LibraryLines(InputStream pipe, OutputStream pipeWriter, OutputStream log) {
        this.pipe = pipe;
        this.pipeWriter = pipeWriter;
        this.log = log;
    }

    /**
     * Reads the pipe named by the system property cimplugin.console.lines (set by the launcher) and
     * copies its lines to log; null when the property is not set.
     */
    static LibraryLines start(OutputStream log) throws IOException {
        String path = System.getProperty("cimplugin.console.lines");
        if (path == null || path.isEmpty()) {
            return null;
        }
        LibraryLines lines = new LibraryLines(new FileInputStream(path), new FileOutputStream(path), log);
        lines.reader = new Thread(lines::copy, "cimplugin-library-lines");
        lines.reader.setDaemon(true);
        lines.reader.start();
        return lines;
    }

    /** Runs call and returns its result together with the library's lines written meanwhile. */
    <T> Result<T> during(Supplier<T> call) {
        synchronized (lock) {
            capture = new ArrayList<>();
        }
        T value = call.get();
        List<String> seen = drain();
        synchronized (lock) {
            capture = null;
        }
        return new Result<>(value, seen);
    }

    /**
     * Waits until every line written so far is in the log; returns the lines captured so far.
     * After finish, returns at once: the reader has copied everything up to its end.
     */
    List<String> drain() {
        long mark;
        synchronized (lock) {
            if (ending) {
                return capture == null ? List.of() : new ArrayList<>(capture);
            }
            mark = ++marksSent;
        }
        try {
            synchronized (pipeWriter) {
                pipeWriter.write((MARK + mark + "\n").getBytes(StandardCharsets.US_ASCII));
                pipeWriter.flush();
            }
        } catch (IOException e) {
            return currentCapture();
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(MARK_WAIT_SECONDS);
        synchronized (lock) {
            // A reader that has returned (its pipe failed) sees no more markers.
            while (marksSeen < mark && !ended) {
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    break;
                }
                try {
                    TimeUnit.NANOSECONDS.timedWait(lock, left);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            return capture == null ? List.of() : new ArrayList<>(capture);
        }
    }

    /**
     * Waits until every line written so far is in the log, then ends the reader: after the last
     * marker it copies what else the pipe holds at that moment and returns; lines the library
     * writes after that are not copied. Called just before the program exits; later calls, and
     * drain, return at once.
     */
    void finish() {
        synchronized (lock) {
            if (ending) {
                return;
            }
            ending = true;
        }
        try {
            synchronized (pipeWriter) {
                pipeWriter.write((END + "\n").getBytes(StandardCharsets.US_ASCII));
                pipeWriter.flush();
            }
        } catch (IOException e) {
            // No marker: the reader stays where it is, as without finish.
            return;
        }
        try {
            reader.join(TimeUnit.SECONDS.toMillis(MARK_WAIT_SECONDS));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private List<String> currentCapture() {
        synchronized (lock) {
            return capture == null ? List.of() : new ArrayList<>(capture);
        }
    }

    private void copy() {
        byte[] buffer = new byte[8192];
        java.io.ByteArrayOutputStream line = new java.io.ByteArrayOutputStream();
        boolean end = false;
        try {
            // After the last marker, only what is in the pipe already: a read would wait for
            // the next write, which does not come.
            for (int n; (!end || pipe.available() > 0) && (n = pipe.read(buffer)) > 0;) {
                for (int i = 0; i < n; i++) {
                    line.write(buffer[i]);
                    if (buffer[i] == '\n') {
                        end |= take(line.toByteArray());
                        line.reset();
                    }
                }
            }
        } catch (IOException e) {
            // The pipe ends with the process.
        }
        if (end && line.size() > 0) {
            // A text the library wrote without a line end: kept as it came.
            write(line.toByteArray());
        }
        synchronized (lock) {
            ended = true;
            lock.notifyAll();
        }
    }

    /** Copies or captures one line (line end included); true for the last marker. */
    private boolean take(byte[] raw) {
        String text = new String(raw, 0, raw.length - 1, StandardCharsets.UTF_8);
        if (text.equals(END)) {
            return true;
        }
        if (text.startsWith(MARK)) {
            long mark = Long.parseLong(text.substring(MARK.length()).trim());
            synchronized (lock) {
                marksSeen = Math.max(marksSeen, mark);
                lock.notifyAll();
            }
            return false;
        }
        write(raw);
        synchronized (lock) {
            if (capture != null) {
                capture.add(text);
            }
        }
        return false;
    }

    private void write(byte[] raw) {
        try {
            log.write(raw);
            log.flush();
        } catch (IOException e) {
            // A log that can no longer be written loses lines, not the console's work.
        }
    }

    /** What a call returned, and the library's lines it wrote. */
    static final class Result<T> {
        final T value;
        final List<String> lines;

        Result(T value, List<String> lines) {
            this.value = value;
            this.lines = lines;
        }
    }
}
