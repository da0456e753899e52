// A real OpenID provider on loopback for the end-to-end tests. Prints {"issuer": ...} once it
// listens. Keys (private JWKs) come as a JSON file argument, signing key first; a second
// argument names the port to take (a restart on the same address after a key rotation).
import http from 'node:http';
import fs from 'node:fs';
import Provider from 'oidc-provider';

const keys = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const server = http.createServer();
server.listen(Number(process.argv[3] || 0), '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    jwks: { keys },
    enabledJWA: { idTokenSigningAlgValues: ['ES256'] },
    clients: [{
      client_id: 'gw', client_secret: 'gw-secret-0123456789', grant_types: ['client_credentials'],
      redirect_uris: [], response_types: [], token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: 'ES256',
    }],
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => 'https://api.example',
        useGrantedResource: () => true,
        // https://api.example gets signed JWTs; https://opaque.example opaque tokens.
        getResourceServerInfo: (ctx, resource) => ({
          scope: 'read write',
          audience: resource === 'https://api.example' ? 'api' : 'opaque',
          accessTokenFormat: resource === 'https://api.example' ? 'jwt' : 'opaque',
          jwt: { sign: { alg: 'ES256' } },
        }),
      },
    },
  });
  server.on('request', provider.callback());
  process.stdout.write(JSON.stringify({ issuer }) + '\n');
});
