// Starts mongo-java-server with its in-memory backend on 127.0.0.1 and prints
// "Listening on TCP 127.0.0.1:PORT" once it accepts connections (the same
// line FerretDB logs, so TestServer reads the port of either the same way).
//
//   java -cp 'classes:lib/*' MemoryServer [PORT]
//
// PORT defaults to 0: the system picks a free one. The server stops on
// SIGTERM or SIGINT (the JVM's shutdown hooks) and when the process that
// started it goes away (its parent changes), so a killed test leaves no server
// behind even when it was started without a parent-death signal.
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;

public final class MemoryServer {
  private MemoryServer() {}

  public static void main(String[] args) throws InterruptedException {
    int port = 0;
    if (args.length > 1) {
      System.err.println("usage: MemoryServer [PORT]");
      System.exit(2);
    }
    if (args.length == 1) {
      try {
        port = Integer.parseInt(args[0]);
      } catch (NumberFormatException e) {
        System.err.println("MemoryServer: not a port: " + args[0]);
        System.exit(2);
      }
    }
    long parent = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(1L);

    MongoServer server = new MongoServer(new MemoryBackend());
    server.bind("127.0.0.1", port);
    Runtime.getRuntime().addShutdownHook(new Thread(server::shutdownNow, "shutdown"));
    System.out.println("Listening on TCP 127.0.0.1:" + server.getLocalAddress().getPort());
    System.out.flush();

    while (true) {
      Thread.sleep(500);
      long now = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(1L);
      if (now != parent) {
        System.err.println("MemoryServer: parent process " + parent + " went away; stopping");
        System.exit(0);
      }
    }
  }
}
