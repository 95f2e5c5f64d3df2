// Reference side of the JSON differential test: reads lines "<mode> <hex of a
// JSON text>", decodes each with encoding/json the way the agent's decoder
// must, serialises the result the way the agent's Serialize must (encode,
// decode into a generic object, encode again), and prints one line per input:
// "<ok|syntax|type> <hex of the output text>".
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
)

type Inner struct {
	Alpha string `json:"alpha"`
	Zeta  int64
	Beta  bool
}

type Record struct {
	Path   string
	Hash   string
	Prior  int32
	Small  uint8
	Ratio  float64
	On     bool
	Data   interface{}
	List   []string
	Nested Inner
	Items  []Inner
	Kind   string
}

// canonical is the agent's Serialize: anything but an object gives null.
func canonical(v interface{}) string {
	first, err := json.Marshal(v)
	if err != nil {
		return "encode-error"
	}
	var m map[string]interface{}
	if json.Unmarshal(first, &m) != nil || m == nil {
		return "null"
	}
	out, err := json.Marshal(m)
	if err != nil {
		return "encode-error"
	}
	return string(out)
}

func kind(err error) string {
	var syn *json.SyntaxError
	var typ *json.UnmarshalTypeError
	switch {
	case err == nil:
		return "ok"
	case errors.As(err, &syn):
		return "syntax"
	case errors.As(err, &typ):
		return "type"
	}
	return "other:" + err.Error()
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		mode, text, _ := strings.Cut(in.Text(), " ")
		src, err := hex.DecodeString(text)
		if err != nil {
			fmt.Fprintln(os.Stderr, "bad input line:", err)
			os.Exit(2)
		}
		var result string
		switch mode {
		case "generic":
			var v interface{}
			err = json.Unmarshal(src, &v)
			result = canonical(v)
		case "record":
			var r Record
			err = json.Unmarshal(src, &r)
			result = canonical(r)
		default:
			fmt.Fprintln(os.Stderr, "bad mode:", mode)
			os.Exit(2)
		}
		fmt.Fprintf(out, "%s %s\n", kind(err), hex.EncodeToString([]byte(result)))
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
}
