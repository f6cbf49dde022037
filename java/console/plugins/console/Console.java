package plugins.console;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;

import plugins.CIMPlugin;
import plugins.EventRecord;
import plugins.RequestBuffers;

/**
 * A small administrator's console on plugins.CIMPlugin, for use against a real host:
 *
 * <pre>
 * discover
 * login       HOST PORT USER [--host-name NAME]
 * controllers HOST PORT USER [--host-name NAME]
 * send        HOST PORT USER COMMAND_FILE ANSWER_FILE [--host-name NAME]
 * listen      HOST PORT USER [--host-name NAME]
 * </pre>
 *
 * The password comes from the environment variable CIMPLUGIN_PASSWORD or is asked for on the
 * terminal; never from the command line. A COMMAND_FILE holds the 40-byte command record followed
 * by the data area; ANSWER_FILE receives the same after the call. listen subscribes to the host's
 * alerts, prints them as they come and unsubscribes on Ctrl-C.
 */
public final class Console {

    private static final String USAGE = String.join("\n",
            "usage: cimplugin-console discover",
            "       cimplugin-console login HOST PORT USER [--host-name NAME]",
            "       cimplugin-console controllers HOST PORT USER [--host-name NAME]",
            "       cimplugin-console send HOST PORT USER COMMAND_FILE ANSWER_FILE [--host-name NAME]",
            "       cimplugin-console listen HOST PORT USER [--host-name NAME]",
            "The password is read from CIMPLUGIN_PASSWORD or asked for.");

    private static final String[] LOGIN_RESULTS = {
        "logged in", "credentials refused", "no write permission for this user", "no connection"};

    private final CIMPlugin plugin = new CIMPlugin();
    private String host;
    private String port;
    private String user;
    private String hostName;
    private char[] password;

    public static void main(String[] args) {
        try {
            System.exit(new Console().run(args));
        } catch (UsageException e) {
            System.err.println(e.getMessage());
            System.err.println(USAGE);
            System.exit(2);
        } catch (IOException | InterruptedException e) {
            System.err.println("cimplugin-console: " + e.getMessage());
            System.exit(1);
        }
    }

    private int run(String[] args) throws IOException, InterruptedException {
        if (args.length == 0) {
            throw new UsageException("no command");
        }
        List<String> rest = new ArrayList<>(Arrays.asList(args).subList(1, args.length));
        hostName = option(rest, "--host-name");
        switch (args[0]) {
            case "discover":
                expectArguments(rest, 0);
                CIMPlugin.loadLibrary();
                for (String url : plugin.discoverCIMOMs()) {
                    System.out.println(url);
                }
                return 0;
            case "login":
                connection(rest, 0);
                return login() == 0 ? 0 : 1;
            case "controllers":
                connection(rest, 0);
                if (login() != 0) {
                    return 1;
                }
                for (String name : plugin.getControllerNames()) {
                    System.out.println(name);
                }
                return 0;
            case "send":
                connection(rest, 2);
                return send(rest.get(3), rest.get(4));
            case "listen":
                connection(rest, 0);
                return listen();
            default:
                throw new UsageException("unknown command " + args[0]);
        }
    }

    /** HOST PORT USER and extra more arguments; loads the library and asks for the password. */
    private void connection(List<String> rest, int extra) {
        expectArguments(rest, 3 + extra);
        host = rest.get(0);
        port = rest.get(1);
        user = rest.get(2);
        if (!port.matches("[0-9]{1,4}")) {
            throw new UsageException("PORT must be one to four digits (the login block has room for four)");
        }
        if (hostName == null) {
            hostName = host;
        }
        password = readPassword();
        CIMPlugin.loadLibrary();
    }

    private int login() {
        byte[] block = RequestBuffers.loginBlock(host, port, user, password, hostName);
        int result = plugin.authenticateUser(block);
        Arrays.fill(block, (byte) 0);
        String meaning = result >= 0 && result < LOGIN_RESULTS.length ? LOGIN_RESULTS[result] : "unknown result";
        System.out.println("login: " + result + " (" + meaning + ")");
        return result;
    }

    private int send(String commandFile, String answerFile) throws IOException {
        byte[] command = Files.readAllBytes(Paths.get(commandFile));
        if (command.length < RequestBuffers.COMMAND_RECORD_SIZE) {
            throw new IOException(commandFile + ": " + command.length + " bytes; the command record alone takes 40");
        }
        if (login() != 0) {
            return 1;
        }
        byte[] record = Arrays.copyOfRange(command, 0, RequestBuffers.COMMAND_RECORD_SIZE);
        byte[] data = Arrays.copyOfRange(command, RequestBuffers.COMMAND_RECORD_SIZE, command.length);
        byte[] request = RequestBuffers.commandRequest(host, port, user, password, record, data);
        plugin.processPXPassthroughCommand(request);
        byte[] answer = Arrays.copyOfRange(request, RequestBuffers.OFF_CMD_PARAM, request.length);
        Arrays.fill(request, 0, RequestBuffers.OFF_RET_VAL, (byte) 0);
        Files.write(Paths.get(answerFile), answer);
        System.out.println("retVal " + Integer.toUnsignedString(RequestBuffers.retVal(request)) + ", answer in "
                + answerFile);
        return 0;
    }

    private int listen() throws InterruptedException {
        if (login() != 0) {
            return 1;
        }
        if (!plugin.initCIMPlugin()) {
            System.err.println("cimplugin-console: the alert hand-off could not be set up");
            return 1;
        }
        plugin.setEventListener(record -> System.out.println("alert: " + new EventRecord(record)));
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.start();
        plugin.startIndicationListener();
        subscription(1);
        System.out.println("listening for alerts; Ctrl-C ends");
        CountDownLatch stopped = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            subscription(2);
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            try {
                callbackThread.join(10000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            System.out.println("unsubscribed");
            stopped.countDown();
        }));
        stopped.await();
        return 0;
    }

    /** cmd 1 subscribes to the host's alerts, cmd 2 unsubscribes. */
    private void subscription(int cmd) {
        byte[] request = RequestBuffers.commandRequest(host, port, user, password,
                RequestBuffers.commandRecord(0, cmd, 0, 0), new byte[0]);
        plugin.processPXPassthroughCommand(request);
        Arrays.fill(request, (byte) 0);
    }

    private static char[] readPassword() {
        String fromEnvironment = System.getenv("CIMPLUGIN_PASSWORD");
        if (fromEnvironment != null) {
            return fromEnvironment.toCharArray();
        }
        java.io.Console terminal = System.console();
        if (terminal == null) {
            throw new UsageException("no terminal to ask for the password: set CIMPLUGIN_PASSWORD");
        }
        char[] typed = terminal.readPassword("Password: ");
        if (typed == null) {
            throw new UsageException("no password given");
        }
        return typed;
    }

    private static String option(List<String> args, String name) {
        int i = args.indexOf(name);
        if (i < 0) {
            return null;
        }
        if (i + 1 >= args.size()) {
            throw new UsageException(name + " needs a value");
        }
        String value = args.get(i + 1);
        args.subList(i, i + 2).clear();
        return value;
    }

    private static void expectArguments(List<String> args, int count) {
        if (args.size() != count) {
            throw new UsageException("expected " + count + " arguments, got " + args.size());
        }
    }

    private static final class UsageException extends RuntimeException {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }
}
