// A minimal Go gRPC server that starts the way a plugin does, the yardstick
// of the start-up benchmark (tests/startup): a Unix-socket listener, the
// standard health service, and one handshake line on standard output. With
// PLUGIN_CLIENT_CERT set it makes a fresh self-signed ECDSA P-256 server
// certificate and requires client certificates from that pool, as a plugin's
// automatic mutual TLS does, and puts the certificate in the line's last field.
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/health"
	healthpb "google.golang.org/grpc/health/grpc_health_v1"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

// serverCredentials returns the mutual-TLS credentials and the certificate's
// DER bytes for the client pool in pem.
func serverCredentials(pem string) (credentials.TransportCredentials, []byte) {
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM([]byte(pem))
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail(err)
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 127))
	if err != nil {
		fail(err)
	}
	now := time.Now()
	template := x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "localhost"},
		DNSNames:              []string{"localhost"},
		NotBefore:             now.Add(-30 * time.Second),
		NotAfter:              now.Add(30 * 365 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth, x509.ExtKeyUsageClientAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		fail(err)
	}
	config := &tls.Config{
		Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    pool,
		RootCAs:      pool,
		MinVersion:   tls.VersionTLS12,
		ServerName:   "localhost",
	}
	return credentials.NewTLS(config), der
}

func main() {
	dir := os.Getenv("TMPDIR")
	if dir == "" {
		dir = "/tmp"
	}
	f, err := os.CreateTemp(dir, "plugin")
	if err != nil {
		fail(err)
	}
	path := f.Name()
	f.Close()
	os.Remove(path)
	listener, err := net.Listen("unix", filepath.Clean(path))
	if err != nil {
		fail(err)
	}

	var options []grpc.ServerOption
	certField := ""
	if pem := os.Getenv("PLUGIN_CLIENT_CERT"); pem != "" {
		creds, der := serverCredentials(pem)
		options = append(options, grpc.Creds(creds))
		certField = base64.RawStdEncoding.EncodeToString(der)
	}
	server := grpc.NewServer(options...)
	healthServer := health.NewServer()
	healthServer.SetServingStatus("plugin", healthpb.HealthCheckResponse_SERVING)
	healthpb.RegisterHealthServer(server, healthServer)

	fmt.Printf("1|2|unix|%s|grpc|%s\n", path, certField)
	os.Stdout.Sync()
	if err := server.Serve(listener); err != nil {
		fail(err)
	}
}
