// quic-check: an independent QUIC client (quic-go, not ngtcp2) for the relay
// simulator. It verifies the relay's certificate against a given CA, sends the
// authenticate and subscribe lines on a bidirectional control stream as the
// program's client does, reads the one-line reply, then reads datagrams and
// relay-opened unidirectional streams (4-byte big-endian length, then the
// payload) and decodes the head of each MessagePack envelope (map count,
// "seq", "type"). It exits 0 once it has read -n messages.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const maxStreamPayload = 1000000

type tally struct {
	mu        sync.Mutex
	datagrams int
	streams   int
	bad       int
	types     map[string]int
	firstSeq  uint64
	lastSeq   uint64
	maxSeq    uint64
	done      chan struct{}
	closeOnce sync.Once
	want      int
}

func (t *tally) add(source string, payload []byte) {
	seq, kind, err := envelopeHead(payload)
	t.mu.Lock()
	defer t.mu.Unlock()
	if err != nil {
		t.bad++
		fmt.Printf("undecodable %s of %d bytes: %v\n", source, len(payload), err)
		return
	}
	if source == "datagram" {
		t.datagrams++
	} else {
		t.streams++
	}
	if t.datagrams+t.streams == 1 {
		t.firstSeq = seq
	}
	t.lastSeq = seq
	if seq > t.maxSeq {
		t.maxSeq = seq
	}
	t.types[kind]++
	if t.datagrams+t.streams >= t.want {
		t.closeOnce.Do(func() { close(t.done) })
	}
}

// envelopeHead reads the map header and the "seq" and "type" members, which
// the relay writes first.
func envelopeHead(b []byte) (uint64, string, error) {
	r := &reader{b: b}
	n, err := r.mapHeader()
	if err != nil {
		return 0, "", err
	}
	if n < 2 {
		return 0, "", fmt.Errorf("map of %d members", n)
	}
	var seq uint64
	var kind string
	for i := 0; i < 2; i++ {
		key, err := r.str()
		if err != nil {
			return 0, "", err
		}
		switch key {
		case "seq":
			if seq, err = r.uint(); err != nil {
				return 0, "", err
			}
		case "type":
			if kind, err = r.str(); err != nil {
				return 0, "", err
			}
		default:
			return 0, "", fmt.Errorf("member %q before seq and type", key)
		}
	}
	return seq, kind, nil
}

type reader struct {
	b []byte
	i int
}

var errShort = errors.New("truncated")

func (r *reader) take(n int) ([]byte, error) {
	if n < 0 || r.i+n > len(r.b) {
		return nil, errShort
	}
	out := r.b[r.i : r.i+n]
	r.i += n
	return out, nil
}

func (r *reader) byte() (byte, error) {
	b, err := r.take(1)
	if err != nil {
		return 0, err
	}
	return b[0], nil
}

func (r *reader) be(n int) (uint64, error) {
	b, err := r.take(n)
	if err != nil {
		return 0, err
	}
	var v uint64
	for _, c := range b {
		v = v<<8 | uint64(c)
	}
	return v, nil
}

func (r *reader) mapHeader() (int, error) {
	c, err := r.byte()
	if err != nil {
		return 0, err
	}
	switch {
	case c&0xf0 == 0x80:
		return int(c & 0x0f), nil
	case c == 0xde:
		v, err := r.be(2)
		return int(v), err
	case c == 0xdf:
		v, err := r.be(4)
		return int(v), err
	}
	return 0, fmt.Errorf("not a map (0x%02x)", c)
}

func (r *reader) str() (string, error) {
	c, err := r.byte()
	if err != nil {
		return "", err
	}
	var n uint64
	switch {
	case c&0xe0 == 0xa0:
		n = uint64(c & 0x1f)
	case c == 0xd9:
		n, err = r.be(1)
	case c == 0xda:
		n, err = r.be(2)
	case c == 0xdb:
		n, err = r.be(4)
	default:
		return "", fmt.Errorf("not a string (0x%02x)", c)
	}
	if err != nil {
		return "", err
	}
	b, err := r.take(int(n))
	return string(b), err
}

func (r *reader) uint() (uint64, error) {
	c, err := r.byte()
	if err != nil {
		return 0, err
	}
	switch {
	case c < 0x80:
		return uint64(c), nil
	case c == 0xcc:
		return r.be(1)
	case c == 0xcd:
		return r.be(2)
	case c == 0xce:
		return r.be(4)
	case c == 0xcf:
		return r.be(8)
	}
	return 0, fmt.Errorf("not an unsigned integer (0x%02x)", c)
}

func jsonLine(v map[string]string) string {
	b, _ := json.Marshal(v)
	return string(b) + "\n"
}

func main() {
	addr := flag.String("addr", "127.0.0.1:4433", "relay address host:port")
	caFile := flag.String("ca", "", "PEM CA the relay's certificate must chain to (required)")
	serverName := flag.String("server-name", "", "name to verify (default: the host of -addr)")
	alpn := flag.String("alpn", "larkspan-l2", "application protocol")
	symbol := flag.String("symbol", "ABAT", "symbol to subscribe to")
	apiKey := flag.String("api-key", "", "API key for the authenticate line")
	want := flag.Int("n", 100, "messages to read before passing")
	timeout := flag.Duration("timeout", 30*time.Second, "give up after this long")
	flag.Parse()
	if *caFile == "" {
		fmt.Fprintln(os.Stderr, "quic-check: -ca is required")
		os.Exit(2)
	}
	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic-check:", err)
		os.Exit(2)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		fmt.Fprintln(os.Stderr, "quic-check: no certificate in", *caFile)
		os.Exit(2)
	}
	name := *serverName
	if name == "" {
		host, _, err := net.SplitHostPort(*addr)
		if err != nil {
			fmt.Fprintln(os.Stderr, "quic-check:", err)
			os.Exit(2)
		}
		name = host
	}

	ctx, cancel := context.WithTimeout(context.Background(), *timeout)
	defer cancel()
	tlsConf := &tls.Config{RootCAs: roots, ServerName: name, NextProtos: []string{*alpn}, MinVersion: tls.VersionTLS13}
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Println("handshake failed:", err)
		os.Exit(1)
	}
	state := conn.ConnectionState().TLS
	fmt.Printf("connected to %s: ALPN %q, certificate %q verified against %s\n", *addr, state.NegotiatedProtocol,
		state.PeerCertificates[0].Subject.CommonName, *caFile)

	control, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fmt.Println("cannot open the control stream:", err)
		os.Exit(1)
	}
	if _, err := io.WriteString(control, jsonLine(map[string]string{"action": "auth", "api_key": *apiKey})); err != nil {
		fmt.Println("cannot send the authenticate line:", err)
		os.Exit(1)
	}
	reply, err := bufio.NewReader(io.LimitReader(control, 4097)).ReadString('\n')
	if err != nil {
		fmt.Println("no reply line:", err)
		os.Exit(1)
	}
	reply = strings.TrimSuffix(reply, "\n")
	fmt.Println("reply:", reply)
	// The program's client accepts a reply line that contains "ok" (quoted).
	if !strings.Contains(reply, `"ok"`) {
		fmt.Println("authentication refused")
		os.Exit(1)
	}
	if _, err := io.WriteString(control, jsonLine(map[string]string{"action": "subscribe", "symbol": *symbol})); err != nil {
		fmt.Println("cannot send the subscribe line:", err)
		os.Exit(1)
	}
	fmt.Println("subscribed to", *symbol)

	t := &tally{types: map[string]int{}, done: make(chan struct{}), want: *want}
	go func() {
		for {
			msg, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			t.add("datagram", msg)
		}
	}()
	go func() {
		for {
			s, err := conn.AcceptUniStream(ctx)
			if err != nil {
				return
			}
			go func(s quic.ReceiveStream) {
				var prefix [4]byte
				if _, err := io.ReadFull(s, prefix[:]); err != nil {
					return
				}
				n := binary.BigEndian.Uint32(prefix[:])
				if n > maxStreamPayload {
					fmt.Printf("stream payload too large: %d bytes\n", n)
					s.CancelRead(0)
					return
				}
				payload := make([]byte, n)
				if _, err := io.ReadFull(s, payload); err != nil {
					fmt.Printf("stream ended after %d of %d bytes\n", len(payload), n)
					return
				}
				t.add("stream", payload)
			}(s)
		}
	}()

	passed := false
	select {
	case <-t.done:
		passed = true
	case <-ctx.Done():
	case <-conn.Context().Done():
	}
	conn.CloseWithError(0, "shutdown")

	t.mu.Lock()
	defer t.mu.Unlock()
	kinds := make([]string, 0, len(t.types))
	for k := range t.types {
		kinds = append(kinds, fmt.Sprintf("%s=%d", k, t.types[k]))
	}
	sort.Strings(kinds)
	fmt.Printf("read %d messages (%d datagrams, %d streams, %d undecodable), seq %d..%d, types %s\n",
		t.datagrams+t.streams, t.datagrams, t.streams, t.bad, t.firstSeq, t.maxSeq, strings.Join(kinds, " "))
	if !passed {
		fmt.Printf("FAIL: wanted %d messages\n", *want)
		os.Exit(1)
	}
	fmt.Println("PASS")
}
